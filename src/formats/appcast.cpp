/*
 * Turns an enclosure's stored URL text into a fully percent-encoded URL.
 */
#include "appcast.h"

#include <QUrl>

namespace VelHelper {

QString AppcastEnclosure::getUrl() const
{
    return QUrl::fromUserInput(m_url).toString(QUrl::FullyEncoded);
}

} // namespace VelHelper
