#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "agreementnotifydialog.h"
#include "config.h"
#include "csizekeeper.h"
#include "direxistdialog.h"
#include "direxistdialogex.h"
#include "exitdialog.h"
#include "folderpicker.h"
#include "folderrules.h"
#include "fontsizeproperty.h"
#include "installerinfo.h"
#include "installfolder.h"
#include "platform.h"
#include "processexistdialogex.h"
#include "product.h"

#include <QCloseEvent>
#include <QDebug>
#include <QDesktopServices>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QProcess>
#include <QScopedValueRollback>
#include <QTabBar>
#include <QThread>
#include <QTimer>
#include <QUrl>

namespace {

const std::uint64_t kLowDiskSpace = 10485760; // 10 MiB
// From the user's confirmation; a kill command already running is waited for past it.
const int kEndProductDeadlineMs = 5000;
const int kKillCommandLimitMs = 30000;
// A kill command stopped at its limit gets this long to exit.
const int kKilledCommandExitMs = 1000;
// From the finish page to the product's automatic start.
const int kAutoLaunchDelayMs = 3000;
// From the product's start to the window's close.
const int kLaunchPauseMs = 1000;

} // namespace

bool isDiskSpaceLow(const std::wstring &folder, const FreeSpaceQuery &freeBytes)
{
    return freeBytes(folder) < kLowDiskSpace;
}

MainWindow::MainWindow(QWidget *parent)
    : CFramelessWindow(parent)
    , ui(new Ui::MainWindow)
    , m_instlThread(nullptr)
    , m_folderPicker(pickFolder)
    , m_freeSpaceQuery(
          [](const std::wstring &folder) { return platform::diskFreeBytes(folder.c_str()); })
    , m_killCommand([](const QString &imageName) {
        QStringList command;
        for (const std::wstring &part : platform::forceKillCommand(imageName.toStdWString())) {
            command << QString::fromStdWString(part);
        }
        return command;
    })
    , m_delays { kAutoLaunchDelayMs, kEndProductDeadlineMs, kLaunchPauseMs }
{
    ui->setupUi(this);
    setFixedWindowSize(700, 450);
    setFixedSize(700, 450);
    addDragWidget(ui->page1);
    addDragWidget(ui->page2);
    addDragWidget(ui->page3);

    InstallerInfo *info = InstallerInfo::instance();
    setWindowTitle(QStringLiteral("%1安装程序").arg(info->displayName()));
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowSystemMenuHint
                   | Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint);

    // Labels and the bar let presses through to the page below, which drags the window.
    for (QLabel *label : findChildren<QLabel *>()) {
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    for (QProgressBar *bar : findChildren<QProgressBar *>()) {
        bar->setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    for (QTabWidget *stack : findChildren<QTabWidget *>()) {
        stack->tabBar()->hide();
    }
    const QList<QPushButton *> buttons = findChildren<QPushButton *>();
    for (QPushButton *button : buttons) {
        button->setFocusPolicy(Qt::NoFocus);
    }

    qDebug().noquote() << QStringLiteral("get instl path : ") + info->installPath();
    ui->instlPath->setText(info->installPath());

    connect(ui->btnInstl, &QPushButton::clicked, this, &MainWindow::onBtnInstl_clicked);
    connect(ui->btnInstall2, &QPushButton::clicked, this, &MainWindow::onBtnInstl_clicked);
    connect(&m_instlThread, &QInstlThread::displayProgress, this, &MainWindow::onDisplayProgress);
    connect(&m_instlThread, &QInstlThread::errorInstlNotify, this, &MainWindow::onErrorInstlNotify);
    connect(&m_instlThread, &QInstlThread::instlFinished, this, &MainWindow::onInstlFinished);
    connect(&m_instlThread, &QInstlThread::instlFailed, this, &MainWindow::onInstlFailed);
    connect(ui->btnInstlingHelpNew, &QPushButton::clicked, this,
            &MainWindow::on_btnInstlingHelp_clicked);

    for (QPushButton *button : buttons) {
        applyFontSizeProperty(button, this);
    }
    applyFontSizeProperty(ui->instlPath, this);

    ui->mask->hide();
    ui->checkStartUp->hide();
    ui->startuptText->hide();
    ui->btnChildrenAdreement->hide();
    ui->tabWidgetCustomInstl->setCurrentIndex(StandardView);
    ui->tabWidget->setCurrentIndex(WelcomePage);
}

MainWindow::~MainWindow()
{
    // The worker object must never go away while its thread runs.
    if (m_instlThread.isRunning()) {
        m_instlThread.requestInterruption();
        m_instlThread.wait();
    }
    delete ui;
}

void MainWindow::setFolderPicker(FolderPicker picker)
{
    m_folderPicker = std::move(picker);
}

void MainWindow::setFreeSpaceQuery(FreeSpaceQuery query)
{
    m_freeSpaceQuery = std::move(query);
}

void MainWindow::setKillCommand(KillCommand command)
{
    m_killCommand = std::move(command);
}

void MainWindow::setDelays(const Delays &delays)
{
    m_delays = delays;
}

void MainWindow::paintEvent(QPaintEvent *event)
{
    CSizeKeeper::of<MainWindow>().onPaint(this);
    CFramelessWindow::paintEvent(event);
}

int MainWindow::runPrompt(std::unique_ptr<QDialog> dialog)
{
    // The exit question leaves its size to the caller; the others are fixed already.
    dialog->setFixedSize(dialog->size());
    ui->mask->show();
    const int result = dialog->exec();
    ui->mask->hide();
    return result;
}

int MainWindow::showNotifyDialog(const QString &text)
{
    auto dialog = std::make_unique<direxistdialog>(this, 0);
    dialog->setNotifyText(text);
    return runPrompt(std::move(dialog));
}

void MainWindow::writeAppNameFile()
{
    // Lower-case on purpose, beside the worker's "MyAppName.txt": on Windows both names
    // are one file, which this rewrites with the same content; elsewhere it is a second
    // file that nothing reads.
    // Through the folder's handle, never through a link another user put at the name.
    const QString name = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    QString error;
    if (const std::shared_ptr<InstallFolder> folder = m_instlThread.request().folder) {
        folder->writeFile(QStringLiteral("myAppName.txt"), name.toUtf8(), 0644, &error);
    }
}

void MainWindow::printBuryAction()
{
    // No install report is ever sent, so there is never a bury action.
    qDebug().noquote() << QStringLiteral("BuryAction : false");
}

bool MainWindow::askExit()
{
    const CloseState before = m_closeState;
    m_closeState = CloseState::ExitAsked;
    const bool leave = runPrompt(std::make_unique<ExitDialog>(this)) == 1;
    const bool launchHeld = m_closeState == CloseState::ExitAskedLaunchHeld;
    m_closeState = before;
    if (!leave && launchHeld) {
        scheduleLaunch();
    }
    return leave;
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    qDebug() << "closeEvent : ";
    if (ui->tabWidget->currentIndex() != FinishPage && !askExit()) {
        event->ignore();
        return;
    }
    // The exit line is written once, whichever way the window goes.
    const bool firstClose = !isClosing();
    // The window goes: no automatic start and no further kill command from here on.
    m_closeState = CloseState::Closing;
    hide();
    // The install may have finished while the exit question was open; leaving is then
    // a close on the finish page.
    if (ui->tabWidget->currentIndex() == FinishPage) {
        writeAppNameFile();
        printBuryAction();
    } else if (m_instlThread.isRunning()) {
        // Stop between entries and wait: the worker must not outlive the window.
        m_instlThread.requestInterruption();
        m_instlThread.wait();
    }
    if (firstClose) {
        InstallerInfo::instance()->writeLog("mainwindow", __LINE__, "MainWindow::closeEvent",
                                            QStringLiteral("安装程序退出"));
    }
    event->accept();
}

void MainWindow::on_btnUserAgreement_clicked()
{
    openAgreementPage(Agreement::User);
}

void MainWindow::on_btnPrivacyAgreement_clicked()
{
    openAgreementPage(Agreement::Privacy);
}

void MainWindow::on_btnInstlingHelp_clicked()
{
    QDesktopServices::openUrl(QUrl(QStringLiteral(MIRVON_HELP_URL)));
}

void MainWindow::on_btnCheckCustomInstl_clicked()
{
    ui->tabWidgetCustomInstl->setCurrentIndex(CustomView);
    ui->btnInstl->hide();
}

void MainWindow::on_btnCancel_clicked()
{
    ui->tabWidgetCustomInstl->setCurrentIndex(StandardView);
    ui->btnInstl->show();
}

void MainWindow::on_btnBrowse_clicked()
{
    QString folder = m_folderPicker(this, QStringLiteral("选择安装文件夹"));
    if (folder.isNull()) {
        return;
    }
    if (!folder.endsWith(QLatin1Char('/'))) {
        folder += QLatin1Char('/');
    }
    folder += InstallerInfo::instance()->productName();
    ui->instlPath->setText(QDir::toNativeSeparators(folder));
}

void MainWindow::on_tabWidget_currentChanged(int index)
{
    ui->btnClose->setVisible(index != ProgressPage);
    ui->btnMinimize->setVisible(index != ProgressPage);
}

void MainWindow::applyFocusRule()
{
    if (ui->tabWidgetCustomInstl->currentIndex() == CustomView) {
        ui->instlPath->setFocus(Qt::OtherFocusReason);
        ui->instlPath->selectAll();
    }
}

bool MainWindow::isProductRunning() const
{
    InstallerInfo *info = InstallerInfo::instance();
    return platform::isProcessRunning(info->processName().toStdWString())
        || platform::isProcessRunning(info->sdkProcessName().toStdWString())
        || platform::isProcessRunning(info->exeName().toStdWString());
}

void MainWindow::runKillCommand(const QString &imageName)
{
    // After a close every wait below returns at once (the event loops are told to quit),
    // so a command started now would only be killed again.
    if (isClosing()) {
        return;
    }
    const QStringList command = m_killCommand(imageName);
    if (command.isEmpty()) {
        return;
    }
    // Waiting in a local event loop keeps the window painting while the command runs.
    QProcess process;
    QEventLoop loop;
    connect(&process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), &loop,
            &QEventLoop::quit);
    connect(&process, &QProcess::errorOccurred, &loop, [&loop, &process] {
        if (process.state() == QProcess::NotRunning) {
            loop.quit();
        }
    });
    QTimer::singleShot(kKillCommandLimitMs, &loop, &QEventLoop::quit);
    process.start(command.first(), command.mid(1));
    if (process.state() != QProcess::NotRunning) {
        loop.exec();
    }
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(kKilledCommandExitMs);
    }
}

bool MainWindow::endProduct()
{
    InstallerInfo *info = InstallerInfo::instance();
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        if (isClosing() || clock.elapsed() > m_delays.endProductDeadlineMs) {
            return false;
        }
        for (const QString &name :
             { info->processName(), info->sdkProcessName(), info->exeName() }) {
            runKillCommand(name);
        }
        if (!isProductRunning()) {
            return true;
        }
    }
}

void MainWindow::onBtnInstl_clicked()
{
    if (m_requestRunning) {
        return;
    }
    QScopedValueRollback<bool> busy(m_requestRunning, true);
    if (!agreementAccepted() || !productEnded()) {
        return;
    }
    InstallerInfo *info = InstallerInfo::instance();
    info->setInstallPath(ui->instlPath->text());
    const QDir dir(info->installPath());
    if (!folderAllowed(dir)) {
        return;
    }
    if (const std::shared_ptr<InstallFolder> folder = readyFolder(dir)) {
        startInstall(folder);
    }
}

// The agreement is ticked, or the user ticks it from the reminder.
bool MainWindow::agreementAccepted()
{
    if (ui->checkBoxAgreement->isChecked()) {
        return true;
    }
    if (runPrompt(std::make_unique<AgreementNotifyDialog>(this)) != 1) {
        return false;
    }
    ui->checkBoxAgreement->setCheckState(Qt::Checked);
    return true;
}

// No part of the product runs, or the user had the window end it.
bool MainWindow::productEnded()
{
    if (!isProductRunning()) {
        return true;
    }
    if (runPrompt(std::make_unique<processexistdialogex>(this)) != 1) {
        return false;
    }
    const bool ended = endProduct();
    if (isClosing() || !isVisible()) {
        return false; // the window was closed while waiting
    }
    if (!ended) {
        showNotifyDialog(QStringLiteral("无法结束%1进程，请手动结束或者重新启动电脑")
                             .arg(InstallerInfo::instance()->displayName()));
        return false;
    }
    return true;
}

// A full path, neither the root of a drive or file system nor the desktop.
bool MainWindow::folderAllowed(const QDir &dir)
{
    if (dir.isRelative()) {
        QMessageBox::critical(this, QStringLiteral("安装路径错误"),
                              QStringLiteral("请输入完整的安装路径"), QMessageBox::Ok,
                              QMessageBox::NoButton);
        applyFocusRule();
        return false;
    }
    const FolderRefusal refusal = installFolderRefusal(dir.path());
    if (refusal == FolderRefusal::None) {
        return true;
    }
    refuseFolder(refusal);
    return false;
}

void MainWindow::refuseFolder(FolderRefusal refusal)
{
    showNotifyDialog(folderRefusalText(refusal, InstallerInfo::instance()->displayName())
                     + QStringLiteral("\r\n请重新选择一个路径"));
    applyFocusRule();
}

// The folder exists and the user installs over it, or it has just been made; either way
// it is opened here once, for the install and for what the window does after it. Null
// when the user declines or it cannot be made. A folder that is there but cannot be
// opened is the install's to report.
std::shared_ptr<InstallFolder> MainWindow::readyFolder(const QDir &dir)
{
    if (dir.exists() && runPrompt(std::make_unique<direxistdialogex>(this)) != 1) {
        return nullptr;
    }
    auto folder = std::make_shared<InstallFolder>();
    FolderRefusal refusal = FolderRefusal::None;
    QString error;
    if (folder->open(dir.path(), &refusal, &error) || folder->existed()) {
        return folder;
    }
    if (refusal != FolderRefusal::None) {
        refuseFolder(refusal);
        return nullptr;
    }
    showNotifyDialog(QStringLiteral("当前路径无法创建文件夹，请重新选择一个路径"));
    applyFocusRule();
    return nullptr;
}

void MainWindow::startInstall(const std::shared_ptr<InstallFolder> &folder)
{
    // A run gives back its archive and folder before its last signal; what may still be
    // going is QThread's own exit after run() returns, and start() on a thread that has
    // not yet finished would do nothing.
    m_instlThread.wait();
    ui->tabWidget->setCurrentIndex(ProgressPage);
    // The system refused the thread: the run ends as a failed one, with its reason,
    // instead of leaving the progress page waiting.
    if (!m_instlThread.startRun({ folder, ui->checkStartUp->isChecked() })) {
        onErrorInstlNotify(QInstlThread::startRefusedText());
        onInstlFailed();
    }
}

void MainWindow::onDisplayProgress(int progress)
{
    ui->labProgressNotify->setText(QStringLiteral("%1%").arg(progress));
    ui->progressBarInstl->setValue(progress);
    ui->progressBarInstl->repaint();
}

void MainWindow::onErrorInstlNotify(QString message)
{
    if (isClosing()) {
        return;
    }
    auto dialog = std::make_unique<direxistdialog>(this, 1);
    dialog->setNotifyText(message);
    runPrompt(std::move(dialog));
}

void MainWindow::onInstlFailed()
{
    if (isClosing()) {
        return;
    }
    // Short for the whole product, or for anything at all.
    const bool low = m_instlThread.shortOfSpace()
        || isDiskSpaceLow(InstallerInfo::instance()->installPath().toStdWString(),
                          m_freeSpaceQuery);
    const int answer = showNotifyDialog(
        low ? QStringLiteral(" 释放后的文件(resources/app.asar)写入失败:\r\n磁盘空间不足。")
            : QStringLiteral("当前安装失败，是否重新选择路径安装？"));
    // "确认" goes back to choose another folder; anything else shows the finish page,
    // where nothing starts until the user asks.
    if (answer == 1) {
        ui->tabWidget->setCurrentIndex(WelcomePage);
    } else {
        ui->tabWidget->setCurrentIndex(FinishPage);
    }
}

void MainWindow::onInstlFinished()
{
    qDebug() << "onInstlFinished";
    ui->tabWidget->setCurrentIndex(FinishPage);
    // The user asked to leave before the install finished: the start waits for the answer.
    if (m_closeState == CloseState::ExitAsked || m_closeState == CloseState::ExitAskedLaunchHeld) {
        m_closeState = CloseState::ExitAskedLaunchHeld;
        return;
    }
    scheduleLaunch();
}

void MainWindow::scheduleLaunch()
{
    QTimer::singleShot(m_delays.autoLaunchMs, this, [this] {
        if (!isClosing()) {
            on_btnInstlFinished_clicked();
        }
    });
}

void MainWindow::on_btnInstlFinished_clicked()
{
    qDebug() << "on_btnInstlFinished_clicked : ";
    writeAppNameFile();
    printBuryAction();
    QStringList arguments { QString::fromLatin1(product::kArgInstallStart) };
    if (m_instlThread.request().startUp) {
        arguments << QString::fromLatin1(product::kArgStartup);
    }
    hide();
    if (const std::shared_ptr<InstallFolder> folder = m_instlThread.request().folder) {
        folder->startProgram(InstallerInfo::instance()->exeName(), arguments);
    }
    qDebug() << "start: " << arguments;
    // Blocking on purpose: no event runs before close() below marks the window as closing,
    // so neither the automatic start nor a second click can start the product again.
    QThread::msleep(static_cast<unsigned long>(m_delays.launchPauseMs));
    close();
}
