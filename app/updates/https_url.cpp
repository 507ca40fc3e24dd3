// The updater's https URL check.
#include "app/updates/https_url.h"

#include <QString>
#include <QUrl>

namespace veskar::app {

bool isHttpsURLWithHost(std::string_view text) {
  QUrl url(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())), QUrl::StrictMode);
  // QUrl folds the scheme's case; only a literal lower-case "https" counts.
  return url.isValid() && text.starts_with("https:") && url.scheme() == QLatin1String("https") &&
         !url.host().isEmpty();
}

}  // namespace veskar::app
