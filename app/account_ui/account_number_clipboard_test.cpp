// The self-clearing copy on a manual clock, over a recording clipboard and over the application's
// own: cleared after two minutes only while the clipboard still holds that copy, and never left
// behind by the copier.
#include "app/account_ui/account_number_clipboard.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

#include "app/account/testing/account_test_support.h"

namespace veskar {
namespace {

const QString kNumber = QStringLiteral("1234567812345678");

class RecordingClipboard final : public ClipboardPort {
 public:
  void write(std::unique_ptr<QMimeData> data) override { contents = std::move(data); }
  const QMimeData* current() const override { return contents.get(); }
  void clear() override { contents.reset(); }

  // Another application's text.
  void foreign(const QString& text) {
    contents = std::make_unique<QMimeData>();
    contents->setText(text);
  }
  QString text() const { return contents ? contents->text() : QString(); }

  std::unique_ptr<QMimeData> contents;
};

TEST(AccountNumberClipboard, CopyCarriesTheSecretHint) {
  testing::ensureCoreApplication();
  app::ManualAppClock clock;
  RecordingClipboard clipboard;
  AccountNumberClipboard copier(clipboard, clock);
  copier.copy(kNumber);
  ASSERT_TRUE(clipboard.contents);
  EXPECT_EQ(clipboard.text(), kNumber);
  EXPECT_EQ(clipboard.contents->data(QStringLiteral("x-kde-passwordManagerHint")),
            QByteArray("secret"));
}

TEST(AccountNumberClipboard, ClearsOnlyItsOwnLatestCopy) {
  // Actions at whole seconds after the first copy; the clipboard's text checked after each.
  enum class Act { copy, foreign, wait };
  struct Step {
    double at;
    Act act;
    const char* expected;  // "#" stands for the number
  };
  struct Row {
    const char* name;
    std::vector<Step> steps;
  };
  const Row rows[] = {
      {"cleared at +120 s", {{0, Act::copy, "#"}, {119, Act::wait, "#"}, {120, Act::wait, ""}}},
      {"a second copy at +60 s is cleared at +180 s",
       {{0, Act::copy, "#"},
        {60, Act::copy, "#"},
        {120, Act::wait, "#"},
        {179, Act::wait, "#"},
        {180, Act::wait, ""}}},
      {"a foreign write is left alone",
       {{0, Act::copy, "#"},
        {30, Act::foreign, "other"},
        {120, Act::wait, "other"},
        {300, Act::wait, "other"}}},
  };
  testing::ensureCoreApplication();
  for (const Row& row : rows) {
    app::ManualAppClock clock;
    RecordingClipboard clipboard;
    AccountNumberClipboard copier(clipboard, clock);
    double now = 0;
    for (const Step& step : row.steps) {
      clock.advance(step.at - now);
      app::drainMainLoop();
      now = step.at;
      if (step.act == Act::copy) copier.copy(kNumber);
      if (step.act == Act::foreign) clipboard.foreign(QStringLiteral("other"));
      const QString expected = QString::fromLatin1(step.expected);
      EXPECT_EQ(clipboard.text(), expected == QStringLiteral("#") ? kNumber : expected)
          << row.name << " at +" << step.at << " s";
    }
    clock.advance(600);  // let every clearing end before the clipboard goes
    app::drainMainLoop();
  }
}

TEST(AccountNumberClipboard, QuitClearsACopyStillThereButNotAForeignText) {
  testing::ensureCoreApplication();
  app::ManualAppClock clock;
  RecordingClipboard clipboard;
  {
    AccountNumberClipboard copier(clipboard, clock);
    copier.copy(kNumber);
  }
  EXPECT_EQ(clipboard.text(), QString());
  {
    AccountNumberClipboard copier(clipboard, clock);
    copier.copy(kNumber);
    clipboard.foreign(QStringLiteral("other"));
  }
  EXPECT_EQ(clipboard.text(), QStringLiteral("other"));
  clock.advance(120);  // the clearings of gone copiers do nothing
  app::drainMainLoop();
  EXPECT_EQ(clipboard.text(), QStringLiteral("other"));
}

TEST(AccountNumberClipboard, LaterCopiesInTheApplicationAreLeftAlone) {
  // Qt frees each replaced clipboard object, and a later one can take its address.
  ASSERT_NE(qGuiApp, nullptr);
  QClipboard* system = QGuiApplication::clipboard();
  app::ManualAppClock clock;
  SystemClipboard clipboard;
  AccountNumberClipboard copier(clipboard, clock);
  for (int trial = 0; trial < 5; ++trial) {
    copier.copy(kNumber);
    system->setText(QStringLiteral("first"));
    const QString later = QStringLiteral("second %1").arg(trial);
    system->setText(later);
    clock.advance(AccountNumberClipboard::kClearAfter);
    app::drainMainLoop();
    EXPECT_EQ(system->text(), later) << "trial " << trial;
  }
  copier.copy(kNumber);
  clock.advance(AccountNumberClipboard::kClearAfter);
  app::drainMainLoop();
  EXPECT_EQ(system->text(), QString()) << "our own copy still goes";
}

}  // namespace
}  // namespace veskar
