/*
 * Parses each input as downloaded manifest text into a Manifest, with no parent object, and aborts
 * when a kept platform's validity differs from having both a non-empty url and a non-empty
 * signature.
 */
#include "xmlparser.h"

#include <cstddef>
#include <cstdlib>
#include <cstdint>

using namespace VelHelper;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Manifest manifest;
    XmlParser parser(nullptr, &manifest);
    // fromRawData wraps the fuzzer's bytes without copying; they stay alive for the whole parse.
    parser.parse(XmlParser::textFromDownload(QByteArray::fromRawData(reinterpret_cast<const char*>(data), int(size))));
    // Whatever was cut off, a kept target's validity follows its fields.
    for (const Application& app : manifest.applications()) {
        for (const ApplicationPlatform& platform : app.platforms()) {
            if (platform.isValid() != (!platform.url().isEmpty() && !platform.signature().isEmpty()))
                abort();
        }
    }
    return 0;
}
