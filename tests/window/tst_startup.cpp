// The program's start-up as it ships: it reads no command line, so Qt's own
// options change nothing, while Qt's environment variables still apply.
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>

namespace {

// What the probe prints for a start with no arguments and nothing set.
const QString Plain =
    QStringLiteral("direction=0 style=fusion platform=offscreen "
                   "title=DEMO example for ZEMTA USB controller board at=0,0 size=465x417");

} // namespace

// Each test starts the probe as a separate process and judges it from outside, by its exit code,
// standard output and standard error. Qt Test pairs commandLine with the rows of commandLine_data
// by the _data suffix, so the two must be renamed together. capture has no rows and loops over its
// two cases itself.
class TestStartup : public QObject {
    Q_OBJECT

private slots:
    void commandLine_data();
    void commandLine();
    void capture();
};

// A row gives the arguments, at most one environment variable with its value, and the exact report
// expected. An empty variable name means that nothing extra is set.
void TestStartup::commandLine_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("variable");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("report");

    QTest::newRow("nothing") << QStringList{} << ""
                             << "" << Plain;
    QTest::newRow("-reverse") << QStringList{"-reverse"} << ""
                              << "" << Plain;
    QTest::newRow("-style windows") << QStringList{"-style", "windows"} << ""
                                    << "" << Plain;
    QTest::newRow("-style=windows") << QStringList{"-style=windows"} << ""
                                    << "" << Plain;
    // Were it read, the program would not start: there is no X display here.
    QTest::newRow("-platform xcb") << QStringList{"-platform", "xcb"} << ""
                                   << "" << Plain;
    QTest::newRow("-qwindowgeometry") << QStringList{"-qwindowgeometry", "200x100+50+60"} << ""
                                      << "" << Plain;
    QTest::newRow("-qwindowtitle") << QStringList{"-qwindowtitle", "other"} << ""
                                   << "" << Plain;
    QTest::newRow("a file name") << QStringList{"board.hex"} << ""
                                 << "" << Plain;

    // Only the one field is replaced, so the row also checks that title, position and size stay as
    // they are in Plain.
    QString windows = Plain;
    windows.replace(QLatin1String("style=fusion"), QLatin1String("style=windows"));
    QTest::newRow("QT_STYLE_OVERRIDE") << QStringList{} << "QT_STYLE_OVERRIDE"
                                       << "windows" << windows;
    // The minimal platform brings its own default style.
    QString minimal = windows;
    // Built on the windows text, so two fields differ from Plain: style=windows and
    // platform=minimal.
    minimal.replace(QLatin1String("platform=offscreen"), QLatin1String("platform=minimal"));
    QTest::newRow("QT_QPA_PLATFORM") << QStringList{} << "QT_QPA_PLATFORM"
                                     << "minimal" << minimal;
}

void TestStartup::commandLine() {
    QFETCH(QStringList, arguments);
    QFETCH(QString, variable);
    QFETCH(QString, value);
    QFETCH(QString, report);

    // The child keeps the inherited environment, but the two Qt variables are fixed first, so
    // settings on the machine running the tests cannot change the report.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.remove(QStringLiteral("QT_STYLE_OVERRIDE"));
    // This has to come after the defaults above: in the QT_QPA_PLATFORM row the insert replaces
    // offscreen with minimal.
    if (!variable.isEmpty()) {
        env.insert(variable, value);
    }
    QProcess program;
    program.setProcessEnvironment(env);
    // STARTUP_PROBE must be a macro for a plain string literal, as QStringLiteral works on nothing
    // else. The arguments go as a list without a shell, so "-style" and "windows" arrive as two.
    program.start(QStringLiteral(STARTUP_PROBE), arguments);
    // False after 30 seconds, and also when the program could not be started at all.
    QVERIFY(program.waitForFinished(30000));
    const QString err = QString::fromLocal8Bit(program.readAllStandardError());
    // The exit code means something only after a normal exit, so the status is tested first. The
    // program's own error text becomes the failure message.
    QVERIFY2(program.exitStatus() == QProcess::NormalExit && program.exitCode() == 0,
             qPrintable(err));
    QCOMPARE(QString::fromLocal8Bit(program.readAllStandardOutput()).trimmed(), report);
}

// USBBOARDTEST_CAPTURE: the file is made at the start (its pcap header, link
// type 220); one that cannot be made is said on stderr, and the window
// starts all the same.
void TestStartup::capture() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString good = dir.filePath(QStringLiteral("session.pcap"));
    // The parent folders do not exist, so creating the file fails with the "No such file or
    // directory" expected below.
    const QString bad = dir.filePath(QStringLiteral("no/such/folder/session.pcap"));
    for (const QString& file : {good, bad}) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.remove(QStringLiteral("QT_STYLE_OVERRIDE"));
        env.insert(QStringLiteral("USBBOARDTEST_CAPTURE"), file);
        QProcess program;
        program.setProcessEnvironment(env);
        program.start(QStringLiteral(STARTUP_PROBE), {});
        QVERIFY(program.waitForFinished(30000));
        const QString err = QString::fromLocal8Bit(program.readAllStandardError());
        QCOMPARE(program.exitCode(), 0);
        QCOMPARE(QString::fromLocal8Bit(program.readAllStandardOutput()).trimmed(), Plain);
        if (file == good) {
            QFile f(file);
            QVERIFY(f.open(QIODevice::ReadOnly));
            const QByteArray header = f.readAll();
            // 24 bytes is the length of a pcap file header alone, so no packet record may follow
            // it.
            QCOMPARE(header.size(), 24);
            QCOMPARE(header.left(4), QByteArray("\xd4\xc3\xb2\xa1", 4));
            // The link type starts at byte 20, low byte first. Where char is signed, 220 would
            // read as -36, hence the cast.
            QCOMPARE(static_cast<unsigned char>(header[20]), 220u);
            QVERIFY2(!err.contains(QLatin1String("capture")), qPrintable(err));
        } else {
            // The text is searched for, not compared whole, so other lines on standard error do no
            // harm.
            QVERIFY2(err.contains(
                         QStringLiteral("usbboardtest: cannot create the capture file \"") + file +
                         QStringLiteral("\": No such file or directory; running "
                                        "without capture\n")),
                     qPrintable(err));
            QVERIFY(!QFile::exists(file));
        }
    }
}

QTEST_MAIN(TestStartup)
#include "tst_startup.moc"
