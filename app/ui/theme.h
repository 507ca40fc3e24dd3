// The look shared by every screen: the palette of the current appearance, the font, sizes and
// spacing. QML reads it as the singleton Theme.
#pragma once

#include <QColor>
#include <QObject>
#include <QQmlEngine>

#include "app/ui/palette.h"

namespace veskar::ui {

// Colours are worked out from dark_ on each read, not stored, so the single paletteChanged signal
// is enough to refresh every colour binding. A new colour needs a Palette field, a getter and a
// property with that signal.
class Theme : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(bool dark READ dark WRITE setDark NOTIFY paletteChanged)
  Q_PROPERTY(QColor background READ background NOTIFY paletteChanged)
  Q_PROPERTY(QColor surface READ surface NOTIFY paletteChanged)
  Q_PROPERTY(QColor text READ text NOTIFY paletteChanged)
  Q_PROPERTY(QColor secondaryText READ secondaryText NOTIFY paletteChanged)
  Q_PROPERTY(QColor separator READ separator NOTIFY paletteChanged)
  Q_PROPERTY(QColor brandOrange READ brandOrange NOTIFY paletteChanged)
  Q_PROPERTY(QColor brandGray READ brandGray NOTIFY paletteChanged)
  Q_PROPERTY(QColor onAccent READ onAccent NOTIFY paletteChanged)
  Q_PROPERTY(QColor success READ success NOTIFY paletteChanged)
  Q_PROPERTY(QColor warning READ warning NOTIFY paletteChanged)
  Q_PROPERTY(QColor danger READ danger NOTIFY paletteChanged)
  Q_PROPERTY(QColor dim READ dim NOTIFY paletteChanged)
  Q_PROPERTY(QString fontFamily READ fontFamily CONSTANT)
  Q_PROPERTY(int spacing MEMBER spacing_ CONSTANT)
  Q_PROPERTY(int radius MEMBER radius_ CONSTANT)
  Q_PROPERTY(int fontSize MEMBER font_size_ CONSTANT)
  Q_PROPERTY(int captionSize MEMBER caption_size_ CONSTANT)
  Q_PROPERTY(int titleSize MEMBER title_size_ CONSTANT)
  Q_PROPERTY(int largeTitleSize MEMBER large_title_size_ CONSTANT)
  Q_PROPERTY(bool animations READ animations WRITE setAnimations NOTIFY animationsChanged)

 public:
  static Theme* instance();
  // The QML engine calls this to get its singleton. It hands out instance() marked as owned by
  // C++, so an engine that is destroyed does not delete the object C++ and other engines still
  // use.
  static Theme* create(QQmlEngine*, QJSEngine*);

  bool dark() const { return dark_; }
  // Setting the current value again emits nothing; a change is stored before the signal, so
  // handlers already read the new palette.
  void setDark(bool dark);
  // Chosen by dark_ on each call, so fetch it again after setDark instead of keeping the
  // reference.
  const Palette& palette() const { return dark_ ? palettes::dark() : palettes::light(); }
  // A named colour of the current palette ("BrandOrange", "BrandGray", ...); transparent if none.
  Q_INVOKABLE QColor color(const QString& name) const;

  QColor background() const { return palette().background; }
  QColor surface() const { return palette().surface; }
  QColor text() const { return palette().text; }
  QColor secondaryText() const { return palette().secondaryText; }
  QColor separator() const { return palette().separator; }
  QColor brandOrange() const { return palette().brandOrange; }
  QColor brandGray() const { return palette().brandGray; }
  QColor onAccent() const { return palette().onAccent; }
  QColor success() const { return palette().success; }
  QColor warning() const { return palette().warning; }
  QColor danger() const { return palette().danger; }
  QColor dim() const { return palette().dim; }
  QString fontFamily() const;

  // Off in screenshots and tests: transitions jump to their end.
  bool animations() const { return animations_; }
  void setAnimations(bool on);

 Q_SIGNALS:
  void paletteChanged();
  void animationsChanged();

 private:
  // Private so that QML has to go through create(): it would prefer a public default constructor,
  // and each engine would then get its own Theme, untouched by setDark on instance().
  explicit Theme(QObject* parent = nullptr) : QObject(parent) {}

  bool dark_ = false;
  bool animations_ = true;
  // These sizes are exposed as CONSTANT: a change at run time would not reach bindings already
  // evaluated.
  int spacing_ = 12;
  int radius_ = 10;
  int font_size_ = 14;
  int caption_size_ = 12;
  int title_size_ = 17;
  int large_title_size_ = 26;
};

}  // namespace veskar::ui
