#include "textbrowser.h"

#include "localfile.h"
#include "logging.h"

#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QPixmap>
#include <QTextDocument>
#include <QTextStream>

namespace VelHelper {

namespace {

// "cache" and the URL's file name, with no separator: the file lies in the
// download folder itself, and no name from the notes can leave it.
QString imageFilePath(const QUrl& url)
{
    return LocalFile::getCachePath() + QFileInfo(url.toString()).fileName();
}

bool hasImageSuffix(const QString& path)
{
    static const QStringList suffixes = {QStringLiteral("png"), QStringLiteral("jpeg"), QStringLiteral("jpg"),
                                         QStringLiteral("gif"), QStringLiteral("tiff")};
    return suffixes.contains(QFileInfo(path).suffix().toLower());
}

} // namespace

TextBrowser::TextBrowser(QWidget* parent)
    : QTextBrowser(parent)
{
    connect(&m_downloader, &Downloader::fileDone, this, &TextBrowser::downloadDone);
}

TextBrowser::~TextBrowser()
{
    for (const QString& path : qAsConst(m_files))
        QFile::remove(path);
}

QVariant TextBrowser::loadResource(int type, const QUrl& name)
{
    if (type != QTextDocument::ImageResource)
        return QTextBrowser::loadResource(type, name);

    const QString path = imageFilePath(name);
    if (QFile::exists(path))
        return QPixmap(path);
    if (!m_files.contains(path)) {
        m_files.append(path);
        m_downloader.doDownload(name, path, 0);
    }
    // Drawn as a missing image until the download arrives.
    return QPixmap();
}

void TextBrowser::downloadDone(QByteArray array, QString fileName, int)
{
    if (array.isEmpty())
        return;
    if (hasImageSuffix(fileName)) {
        if (QImage::fromData(array).save(fileName))
            setHtml(toHtml());
        else
            Logging(LogInfo) << "Unable to save file: " << fileName;
        return;
    }
    QFile file(fileName);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        QTextStream stream(&file);
        stream << QString::fromUtf8(array);
    }
    setHtml(QString::fromUtf8(array));
}

} // namespace VelHelper
