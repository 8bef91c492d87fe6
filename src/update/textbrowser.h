#pragma once

#include "downloader.h"

#include <QStringList>
#include <QTextBrowser>

namespace VelHelper {

// Shows release notes; images they name on web servers are fetched once into
// the download folder and shown from there. The fetched files are deleted
// with the browser.
class TextBrowser : public QTextBrowser
{
    Q_OBJECT

public:
    explicit TextBrowser(QWidget* parent = nullptr);
    ~TextBrowser() override;

    QVariant loadResource(int type, const QUrl& name) override;

public slots:
    void downloadDone(QByteArray array, QString fileName, int type);

private:
    Downloader m_downloader;
    QStringList m_files;
};

} // namespace VelHelper
