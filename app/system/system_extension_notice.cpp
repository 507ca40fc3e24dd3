// What the activation notice shows for each state.
#include "app/system/system_extension_notice.h"

namespace veskar {

using Content = SystemExtensionNoticeContent;
using Kind = SystemExtensionActivator::State::Kind;

// Maps an activation state to the row the notice shows, and keeps a view model in step with it.
// The model holds the last content it computed; a state notification or a flip of the installed
// switch computes it again, and `changed` goes out only if the result differs.
Content Content::of(const SystemExtensionActivator::State& state, bool showsInstalled) {
  namespace T = SystemExtensionNoticeText;
  switch (state.kind) {
    case Kind::unknown:
      return {};
    case Kind::notInstalled:
      if (!showsInstalled) return {};
      return {Layout::label, T::installedOnFirstConnect, "arrow.down.circle", Tone::secondary,
              false};
    case Kind::activating:
      return {Layout::progress, T::installing, "", Tone::none, false};
    case Kind::upgrading:
      return {Layout::progress, T::updating, "", Tone::none, false};
    case Kind::needsApproval:
      // The password dialog is up; the request is still running, so there is nothing to retry.
      return {Layout::label, T::allow, "lock.shield", Tone::yellow, false};
    case Kind::activated:
      if (!showsInstalled) return {};
      return {Layout::label, T::installedAndEnabled, "checkmark.circle.fill", Tone::green, false};
    case Kind::denied:
      return {Layout::label, state.text, "hand.raised.fill", Tone::red, true};
    // Unlike a refusal, this has no button.
    case Kind::failed:
      return {Layout::label, state.text, "exclamationmark.triangle.fill", Tone::red, false};
  }
  // Reached only by a value outside the enum. The switch has no default, so compilers can warn
  // when a new kind is not handled.
  return {};
}

SystemExtensionNotice::SystemExtensionNotice(SystemExtensionActivator& activator, QObject* parent)
    : QObject(parent), activator_(activator) {
  // The observer captures `this`, so the token is kept for the destructor to remove it. The
  // activator must outlive the notice.
  token_ = activator_.state.observe([this](const auto&) { update(); });
  // The first content is set without a signal, as nothing can be connected yet.
  content_ = Content::of(activator_.state.get(), showsInstalled_);
}

SystemExtensionNotice::~SystemExtensionNotice() {
  activator_.state.unobserve(token_);
}

void SystemExtensionNotice::setShowsInstalled(bool shows) {
  if (showsInstalled_ == shows) return;
  // Stored before `update()`, which reads it.
  showsInstalled_ = shows;
  update();
}

void SystemExtensionNotice::update() {
  Content next = Content::of(activator_.state.get(), showsInstalled_);
  // Different states can look the same: from unknown to notInstalled with the switch off, both
  // contents are empty and views are not told.
  if (next == content_) return;
  content_ = std::move(next);
  Q_EMIT changed();
}

// Views compare these strings, so they must match the list in the header.
QString SystemExtensionNotice::layout() const {
  switch (content_.layout) {
    case Content::Layout::label:
      return QStringLiteral("label");
    case Content::Layout::progress:
      return QStringLiteral("progress");
    case Content::Layout::nothing:
      break;
  }
  return QStringLiteral("nothing");
}

QString SystemExtensionNotice::tone() const {
  switch (content_.tone) {
    case Content::Tone::secondary:
      return QStringLiteral("secondary");
    case Content::Tone::yellow:
      return QStringLiteral("yellow");
    case Content::Tone::red:
      return QStringLiteral("red");
    case Content::Tone::green:
      return QStringLiteral("green");
    case Content::Tone::none:
      break;
  }
  return QStringLiteral("none");
}

void SystemExtensionNotice::tryAgain() {
  activator_.retry();
}

}  // namespace veskar
