#pragma once

#include <QFile>
#include <QString>

#include <minizip/unzip.h>
#include <zlib.h>

namespace VelHelper {

// The data of the current entry of a minizip reader, read no further than
// the size the archive declares and checked against its CRC.
//
// minizip 1.1 as Debian ships it compares the values a central record defers
// to its Zip64 extra field with an all-ones unsigned long, which never
// matches where that type has 64 bits: it keeps 0xFFFFFFFF as the entry's
// sizes and local header offset. With such sizes it reads past the entry's
// end, and fails where fewer than its 16 KiB buffer are left in the archive;
// with such an offset it finds no local header. So an entry that defers any
// of them is read here, from the archive file, with the values of its extra
// field.
class ZipEntryData
{
public:
    // `info` as minizip gives it; the deferred sizes are put into it.
    // `archive` is the archive's file, opened for reading.
    ZipEntryData(unzFile zip, QFile& archive, unz_file_info64& info);
    ~ZipEntryData();

    // Opens the entry's data. False when minizip cannot open it (`why`
    // empty), or when an entry read here has no local header where its Zip64
    // extra field says (the cause in `why`).
    bool open(const QString& name, QString* why);
    // Up to `capacity` bytes: their count, 0 at the declared end or the end
    // of the data, below 0 on a read error.
    int read(char* buffer, int capacity);
    // Once read to the end: why the data read is not what the archive
    // declares, empty when it is.
    QString mismatch();

private:
    Q_DISABLE_COPY(ZipEntryData)

    bool locateHere(const QString& name, QString* why);
    int readStored(char* buffer, int capacity);
    int readDeflated(char* buffer, int capacity);

    unzFile zip;
    QFile& archive;
    unz_file_info64& info;
    // Read here rather than by minizip.
    bool readHere = false;
    // The local header's offset, when the central record defers it.
    qint64 deferredOffset = -1;
    qint64 dataAt = 0;
    quint64 compressedLeft = 0;
    quint64 count = 0;
    uLong crc = crc32(0, nullptr, 0);
    z_stream stream = {};
    bool inflating = false;
    bool streamEnded = false;
    QByteArray input;
};

} // namespace VelHelper
