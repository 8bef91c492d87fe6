/*
 * Fuzzes the feed parser: each input is parsed as downloaded feed text into an Appcast, then every
 * enclosure's URL and version comparison is exercised, and the updates that have enclosures are
 * sorted by version.
 */
#include "version.h"
#include "xmlparser.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

using namespace VelHelper;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Appcast appcast;
    XmlParser parser(nullptr, &appcast);
    // fromRawData wraps the fuzzer's bytes without copying them.
    parser.parse(XmlParser::textFromDownload(QByteArray::fromRawData(reinterpret_cast<const char*>(data), int(size))));
    // What the update service does next with feed values.
    QList<AppcastUpdate> updates;
    for (const AppcastUpdate& update : appcast.updates()) {
        for (const AppcastEnclosure& enclosure : update.enclosures()) {
            enclosure.getUrl();
            Version::compare(enclosure.getMinimumVersion(), enclosure.getVersion());
        }
        // Updates without enclosures are left out of the sort.
        if (!update.enclosures().isEmpty())
            updates << update;
    }
    std::sort(updates.begin(), updates.end(), Version::toAscending);
    return 0;
}
