#pragma once

#include <QDialog>

class QLabel;
class QPlainTextEdit;
class QProgressBar;

// The progress window of an interactive run: the application image, a status
// line and a progress bar, and at the end a "Done" button that closes it.
class InstallerWindow : public QDialog
{
    Q_OBJECT

public:
    explicit InstallerWindow(QWidget* parent);

    void bringToFront();

public slots:
    void updateProgress(qint64 current, qint64 total);
    void debugText(QString text);
    // The end of a failed installation: says so, shows the results in a
    // scrolling view and offers a button that closes the window.
    void showFailure(const QString& results);

private slots:
    void about();

private:
    // The finished state: status and bar give way to a default button that
    // closes the window.
    void finish(const QString& buttonText);

    QProgressBar* progressBar;
    QLabel* statusLabel;
    // The results of a failed installation, hidden until then.
    QPlainTextEdit* resultsView;
};
