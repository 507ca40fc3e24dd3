// Each answer's title and message.
#include "app/updates_ui/update_texts.h"

#include "app/ui/l10n.h"

namespace veskar {
namespace {

using ui::tr_direct;
using Kind = app::UpdateAnswer::Kind;
using Reason = app::UpdateAnswer::Reason;

// Turns an update answer into a title and a message. answerTexts picks the title by the answer's
// kind; the two success kinds put the answer's argument into their message, while the two failure
// kinds take theirs from reasonText. Both switches let their last case break to a return after the
// switch, so a text comes back for each value.
QString reasonText(Reason reason) {
  switch (reason) {
    case Reason::unreachable:
      return tr_direct(QStringLiteral(
          "VESKAR couldn’t reach the update server. Check your internet connection and try "
          "again."));
    case Reason::unverifiedFeed:
      return tr_direct(
          QStringLiteral("VESKAR couldn’t verify the update information. Try again later."));
    case Reason::downloadFailed:
      return tr_direct(QStringLiteral("The update couldn’t be downloaded. Try again later."));
    case Reason::unverifiedPackage:
      return tr_direct(
          QStringLiteral("The update didn’t pass verification and was not installed."));
    case Reason::notNewer:
      return tr_direct(QStringLiteral(
          "The update isn’t newer than the installed version and was not installed."));
    case Reason::notAuthorized:
      return tr_direct(QStringLiteral(
          "The update was not installed because permission to install it wasn’t given."));
    // These two have no sentence of their own and share the general one below. Naming them instead
    // of writing a default lets the compiler warn when a new reason is left out.
    case Reason::none:
    case Reason::installFailed:
      break;
  }
  return tr_direct(QStringLiteral("The update couldn’t be installed."));
}

}  // namespace

// The argument is used for upToDate and installed only. With kind notInstalled and reason
// notNewer, the title is "Update Not Installed" and the message says that the update isn't newer.
UpdateTexts answerTexts(const app::UpdateAnswer& answer) {
  const QString argument = QString::fromStdString(answer.argument);
  switch (answer.kind) {
    case Kind::upToDate:
      return {tr_direct(QStringLiteral("You’re Up to Date")),
              tr_direct(QStringLiteral("VESKAR %@ is the newest version available."), {argument})};
    case Kind::installed:
      return {tr_direct(QStringLiteral("Update Installed")),
              tr_direct(QStringLiteral("VESKAR %@ is installed. Quit VESKAR and open it again to "
                                       "use the new version."),
                        {argument})};
    case Kind::checkFailed:
      return {tr_direct(QStringLiteral("Couldn’t Check for Updates")), reasonText(answer.reason)};
    case Kind::notInstalled:
      break;
  }
  return {tr_direct(QStringLiteral("Update Not Installed")), reasonText(answer.reason)};
}

UpdateTexts automaticInstallTexts(const std::string& version) {
  return {tr_direct(QStringLiteral("Installing Update")),
          tr_direct(QStringLiteral("VESKAR %@ is being installed automatically. Enter an "
                                   "administrator password when asked."),
                    {QString::fromStdString(version)})};
}

}  // namespace veskar
