#include "installerwindow.h"

#include "installerconfig.h"

#include <QAction>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

namespace {

QLabel* imageLabel()
{
    auto* label = new QLabel;
    // Scaled to fit a 64 by 64 box with proportions kept, so a 128 by 64 image comes out 64 by 32.
    label->setPixmap(QPixmap(QStringLiteral(":/images/velmarion.png"))
                         .scaled(64, 64, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    return label;
}

} // namespace

InstallerWindow::InstallerWindow(QWidget* parent)
    : QDialog(parent, Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowMinimizeButtonHint
                          | Qt::WindowCloseButtonHint)
{
    auto* row = new QHBoxLayout;
    auto* column = new QVBoxLayout;
    statusLabel = new QLabel;
    progressBar = new QProgressBar;
    statusLabel->setText(tr("Installing...", "statusLabel"));
    // A reason may hold long paths and many lines of a command's errors; it
    // wraps anywhere and scrolls instead of growing the window.
    resultsView = new QPlainTextEdit;
    resultsView->setReadOnly(true);
    resultsView->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    resultsView->hide();
    column->addWidget(statusLabel);
    column->addWidget(progressBar);
    column->addWidget(resultsView);
    row->addWidget(imageLabel());
    row->addLayout(column);
    setLayout(row);
    // Width 300 and as little height as the widget's minimum size allows.
    resize(300, minimumHeight());
    setWindowTitle(tr("Install Velmarion Helper", "windowTitle"));
    bringToFront();

    auto* aboutAction = new QAction(QStringLiteral("about"), this);
    connect(aboutAction, &QAction::triggered, this, &InstallerWindow::about);
    auto* menuBar = new QMenuBar(this);
    menuBar->addMenu(QStringLiteral("about.installer"))->addAction(aboutAction);
}

void InstallerWindow::bringToFront()
{
    show();
    setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    raise();
    activateWindow();
}

void InstallerWindow::updateProgress(qint64 current, qint64 total)
{
    progressBar->setValue(static_cast<int>(current));
    progressBar->setRange(0, static_cast<int>(total));
    if (current > 0)
        statusLabel->setText(tr("Installing...", "statusLabel"));
    // The worker reports 20, 40, 60 and 80 of 100 and then 100 of 100, so only that last call gets
    // past here and finishes the window.
    if (current != total)
        return;
    statusLabel->hide();
    finish(tr("Done", "button"));
}

void InstallerWindow::showFailure(const QString& results)
{
    statusLabel->setText(tr("Installation failed", "statusLabel"));
    resultsView->setPlainText(results);
    resultsView->show();
    finish(tr("Close", "button"));
    // Room for a few lines of the reason, within the screen, so that the
    // Close button stays in sight.
    const QRect available = screen()->availableGeometry();
    // The window becomes 480 by 240, or smaller on a screen with less room, and is then centred on
    // the available area.
    resize(QSize(480, 240).boundedTo(available.size()));
    move(available.center() - rect().center());
}

void InstallerWindow::finish(const QString& buttonText)
{
    // The button goes into the top-level row layout, to the right of the column.
    auto* button = new QPushButton(buttonText);
    button->setDefault(true);
    connect(button, &QPushButton::clicked, this, &QWidget::close);
    progressBar->hide();
    layout()->addWidget(button);
}

void InstallerWindow::debugText(QString text)
{
    // A later progress call with current above zero puts "Installing..." back.
    statusLabel->setText(text);
}

void InstallerWindow::about()
{
    // Lives on the stack: exec blocks until it is closed, and it is destroyed on return.
    QDialog dialog(this, Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    auto* column = new QVBoxLayout;
    column->addWidget(imageLabel(), 0, Qt::AlignHCenter);
    column->addWidget(new QLabel(QStringLiteral("<strong>") + tr("Install Velmarion Helper", "aboutDialog")
                                 + QStringLiteral("</strong>")),
                      0, Qt::AlignHCenter);
    column->addWidget(new QLabel(QStringLiteral("<p align=center><font size=2>")
                                 + tr("Version %1", "aboutDialog").arg(QStringLiteral(VEL_INSTALLER_VERSION))
                                 + QStringLiteral("<br>") + tr(VEL_INSTALLER_COPYRIGHT, "aboutDialog")
                                 + QStringLiteral("</font></p>")),
                      0, Qt::AlignHCenter);
    dialog.setLayout(column);
    dialog.resize(400, minimumHeight());
    dialog.exec();
}
