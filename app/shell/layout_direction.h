// The application's layout direction, from its first preferred language.
#pragma once

#include <QStringList>
#include <Qt>

namespace veskar::LayoutDirection {

// Right to left only when the first language is written right to left; "en" when the list is
// empty.
Qt::LayoutDirection forLanguages(const QStringList& preferred);
// This process's direction, from the system locale's interface languages, computed once.
Qt::LayoutDirection app();

}  // namespace veskar::LayoutDirection
