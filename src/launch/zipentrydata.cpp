/*
 * Reads the data of one zip entry, through minizip or straight from the archive file. When the
 * central record defers either size to Zip64, the constructor takes the real sizes from the Zip64
 * extra field, and this class then reads the entry itself: stored bytes as they are, or deflated
 * ones inflated with zlib. Otherwise minizip reads it. Calls go in order: construct, open(),
 * read() until it gives 0 or less, then mismatch().
 */
#include "zipentrydata.h"

#include <QtEndian>

namespace VelHelper {

namespace {

// What a central record holds in place of a value it defers to Zip64.
const ZPOS64_T deferredToZip64 = 0xFFFFFFFF;
// The signature and fixed size of a zip local header, whose name length sits at byte 26 and extra
// field length at byte 28.
const quint32 localHeaderSignature = 0x04034b50;
const int localHeaderSize = 30;
// Compressed data is read in pieces of this size.
const int inputSize = 65536;

// Puts the sizes `info` defers into it, from its Zip64 extra field; gives
// the local header offset that field holds as well, -1 without one.
qint64 takeZip64Fields(unzFile zip, unz_file_info64& info)
{
    // An entry without an extra field has no Zip64 values, so the result is -1.
    QByteArray extra(int(info.size_file_extra), Qt::Uninitialized);
    if (extra.isEmpty()
        || unzGetCurrentFileInfo64(zip, nullptr, nullptr, 0, extra.data(), uLong(extra.size()), nullptr, 0) != UNZ_OK)
        return -1;
    const auto* bytes = reinterpret_cast<const uchar*>(extra.constData());
    // Walks the blocks of a 2-byte id and a 2-byte length; `end` is clamped, so a length running
    // past the field reads nothing beyond it.
    for (int at = 0; at + 4 <= extra.size();) {
        // Id 0x0001 is the Zip64 extended information block.
        const int id = qFromLittleEndian<quint16>(bytes + at);
        const int end = qMin(extra.size(), at + 4 + qFromLittleEndian<quint16>(bytes + at + 2));
        at += 4;
        if (id != 0x0001) {
            at = end;
            continue;
        }
        // Only the deferred values are there, in this order.
        for (ZPOS64_T* size : {&info.uncompressed_size, &info.compressed_size}) {
            // A value is taken only if it was deferred and its 8 bytes fit. With only the
            // uncompressed size deferred, it is read at `at`, and the 8 bytes after it are read as
            // the offset.
            if (*size == deferredToZip64 && at + 8 <= end) {
                *size = qFromLittleEndian<quint64>(bytes + at);
                at += 8;
            }
        }
        return at + 8 <= end ? qint64(qFromLittleEndian<quint64>(bytes + at)) : -1;
    }
    return -1;
}

} // namespace

ZipEntryData::ZipEntryData(unzFile zip, QFile& archive, unz_file_info64& info)
    : zip(zip)
    , archive(archive)
    , info(info)
{
    // Reading the entry itself is needed only when a size is deferred.
    readHere = info.uncompressed_size == deferredToZip64 || info.compressed_size == deferredToZip64;
    if (readHere)
        deferredOffset = takeZip64Fields(zip, info);
}

ZipEntryData::~ZipEntryData()
{
    if (inflating)
        inflateEnd(&stream);
}

bool ZipEntryData::open(const QString& name, QString* why)
{
    // minizip finds the local header unless its offset is deferred.
    if (unzOpenCurrentFile(zip) == UNZ_OK) {
        if (!readHere)
            return true;
        // minizip found the header, so its data position serves for reading from `archive`
        // directly.
        dataAt = qint64(unzGetCurrentFileZStreamPos64(zip));
    } else {
        // Without deferred sizes, the offset was never looked up in the constructor.
        if (!readHere)
            deferredOffset = takeZip64Fields(zip, info);
        if (deferredOffset < 0 || !locateHere(name, why))
            return false;
    }
    readHere = true;
    compressedLeft = info.compressed_size;
    if (!archive.seek(dataAt)) {
        *why = QStringLiteral("data not found at offset %1").arg(dataAt);
        return false;
    }
    // A method other than deflate is read as stored bytes.
    if (info.compression_method == Z_DEFLATED) {
        // Raw deflate data, without a zlib header.
        inflating = inflateInit2(&stream, -MAX_WBITS) == Z_OK;
        if (!inflating) {
            *why = QStringLiteral("no memory to inflate");
            return false;
        }
        input.resize(inputSize);
    }
    return true;
}

bool ZipEntryData::locateHere(const QString& name, QString* why)
{
    const QByteArray header = archive.seek(deferredOffset) ? archive.read(localHeaderSize) : QByteArray();
    const auto* bytes = reinterpret_cast<const uchar*>(header.constData());
    if (header.size() == localHeaderSize && qFromLittleEndian<quint32>(bytes) == localHeaderSignature) {
        const int nameSize = qFromLittleEndian<quint16>(bytes + 26);
        const int extraSize = qFromLittleEndian<quint16>(bytes + 28);
        // Cut at a zero byte, as the central name is.
        const QByteArray localName = archive.read(nameSize);
        if (QString::fromUtf8(localName.constData()) == name) {
            // The data follows the fixed header, the name and the local extra field, whose length
            // may differ from the central one.
            dataAt = deferredOffset + localHeaderSize + nameSize + extraSize;
            return true;
        }
    }
    *why = QStringLiteral("no local header of this entry at its Zip64 offset %1").arg(deferredOffset);
    return false;
}

int ZipEntryData::read(char* buffer, int capacity)
{
    // Capped at what the declared size still allows: with 100 declared and 96 read, a request of
    // 65536 asks for 4. Once all of it is read, want is 0 and read() gives 0.
    const auto want = static_cast<int>(qMin<quint64>(quint64(capacity), info.uncompressed_size - count));
    int got = 0;
    if (!readHere)
        got = unzReadCurrentFile(zip, buffer, unsigned(want));
    else if (want > 0)
        got = inflating ? readDeflated(buffer, want) : readStored(buffer, want);
    if (got > 0) {
        count += quint64(got);
        if (readHere)
            crc = crc32(crc, reinterpret_cast<const Bytef*>(buffer), uInt(got));
    }
    return got;
}

int ZipEntryData::readStored(char* buffer, int capacity)
{
    // Stored reading stops at the entry's compressed size, never running into the next entry.
    const qint64 got = archive.read(buffer, qint64(qMin<quint64>(quint64(capacity), compressedLeft)));
    if (got > 0)
        compressedLeft -= quint64(got);
    return int(got);
}

int ZipEntryData::readDeflated(char* buffer, int capacity)
{
    if (streamEnded)
        return 0;
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = uInt(capacity);
    for (;;) {
        // The input buffer is refilled only once zlib has used all of it.
        if (stream.avail_in == 0 && compressedLeft > 0) {
            const qint64 got = archive.read(input.data(), qint64(qMin<quint64>(quint64(input.size()), compressedLeft)));
            if (got < 0)
                return -1;
            // The archive ends before the declared data: nothing more comes.
            compressedLeft = got == 0 ? 0 : compressedLeft - quint64(got);
            stream.next_in = reinterpret_cast<Bytef*>(input.data());
            stream.avail_in = uInt(got);
        }
        const int status = inflate(&stream, Z_NO_FLUSH);
        const int produced = capacity - int(stream.avail_out);
        if (status == Z_STREAM_END) {
            streamEnded = true;
            return produced;
        }
        // Z_BUF_ERROR only means no progress, so the loop refills. Any other non-negative status
        // becomes Z_DATA_ERROR, so the caller always sees a negative value.
        if (status != Z_OK && status != Z_BUF_ERROR)
            return status < 0 ? status : Z_DATA_ERROR;
        if (produced > 0)
            return produced;
        // Input is spent with nothing produced, so the stream was cut short. The 0 then shows up
        // in mismatch() as a size mismatch.
        if (stream.avail_in == 0 && compressedLeft == 0)
            return 0;
    }
}

QString ZipEntryData::mismatch()
{
    // Size is checked first; a short read never reaches the CRC comparison.
    if (count != info.uncompressed_size)
        return QStringLiteral("size mismatch, %1 bytes declared, %2 read").arg(info.uncompressed_size).arg(count);
    // minizip compares the CRC of what it read when the entry is closed.
    const bool crcMatches = readHere ? crc == info.crc : unzCloseCurrentFile(zip) != UNZ_CRCERROR;
    return crcMatches ? QString() : QStringLiteral("CRC mismatch");
}

} // namespace VelHelper
