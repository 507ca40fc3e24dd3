// Account-number text rules over grapheme clusters.
#include "app/account/account_number.h"

#include <QStringView>
#include <QTextBoundaryFinder>
#include <vector>

namespace veskar {
namespace {

// The user-perceived characters of a text, in order.
std::vector<QStringView> characters(const QString& text) {
  // The views point into text and are valid only while it lives unchanged.
  std::vector<QStringView> out;
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  qsizetype start = 0;
  // The finder starts at position 0, so the first step already lands on the end of the first
  // character; -1 means no boundary is left.
  while (finder.toNextBoundary() != -1) {
    const qsizetype end = finder.position();
    if (end > start) out.push_back(QStringView(text).mid(start, end - start));
    start = end;
  }
  return out;
}

// A digit with a combining mark is two code units long and fails the size test.
bool isAsciiDigit(QStringView character) {
  return character.size() == 1 && character[0] >= u'0' && character[0] <= u'9';
}

}  // namespace

// One foreign character refuses the whole text; the count is checked only after all of it is read.
std::optional<QString> normalizeAccountNumber(const QString& text) {
  QString digits;
  for (QStringView c : characters(text)) {
    if (isAsciiDigit(c)) {
      digits.append(c);
    } else if (!(c.size() == 1 && (c[0] == u' ' || c[0] == u'-'))) {
      return std::nullopt;
    }
  }
  if (digits.size() != kAccountNumberDigits) return std::nullopt;
  return digits;
}

// The space goes in before characters 4, 8, 12 and so on, so "1234" gets none and "12345" becomes
// "1234 5".
QString groupAccountNumber(const QString& text) {
  const auto chars = characters(text);
  QString out;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    if (i > 0 && i % 4 == 0) out.append(u' ');
    out.append(chars[i]);
  }
  return out;
}

// Drops what it does not want instead of refusing: "12\t34" gives "1234".
QString formatAccountNumberInput(const QString& text) {
  QString digits;
  for (QStringView c : characters(text)) {
    if (digits.size() == kAccountNumberDigits) break;
    if (isAsciiDigit(c)) digits.append(c);
  }
  return groupAccountNumber(digits);
}

}  // namespace veskar
