/*
 * Tests how settings are kept in the profile file through CKestrelHost and CProfile. A section
 * name holding any characters is encoded once into its header and reads back unchanged. Port
 * settings and recent files are found again by a new application object. The recent-file list
 * keeps four entries, newest first, with no duplicates. Port names written under SerialComm are
 * ordered by the number in their key and placed after the hardware ports.
 */
#include "ui/tests/app_fixture.h"

#include "ui/app/Profile.h"

#include <QFile>
#include <QSettings>

using apptest::AppTest;

TEST_F(AppTest, ProfileSectionsRoundTripAnyPortName) {
    Start({});
    CKestrelHost* host = g_pHost;
    ASSERT_EQ(host, m_pApp->GetHost());
    const std::string names[] = {
        "COM1",      "ttyUSB0", "/dev/pts/3", "C:\\ports\\com9", "a/b",   "a%2Fb",
        "100%/x\\y", "a b=c;d", "General",    "recent.x",        "[odd]", "dev/pts/3",
    };
    // Each name gets its own value, 1 to 12, so a read that lands in the wrong section shows up as
    // a wrong number.
    int value = 1;
    for (const std::string& name : names) {
        host->WriteProfileInt("recent." + name, "baud", value++);
    }
    value = 1;
    for (const std::string& name : names) {
        EXPECT_EQ(host->GetProfileInt("recent." + name, "baud", -1), value++) << name;
    }
    // A section never written returns the caller's default.
    EXPECT_EQ(host->GetProfileInt("recent.never-written", "baud", 9600), 9600);
    // Each section is one header of the file, encoded once, whatever its name holds.
    QFile file(CProfile::FilePath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    EXPECT_EQ(text.count(QLatin1Char('[')), static_cast<qsizetype>(std::size(names)));
    // The '%' itself is encoded, so "a%2Fb" becomes "a%252Fb" and cannot collide with "a/b", which
    // becomes "a%2Fb". The leading '/' of "/dev/pts/3" becomes "%2F", which keeps it apart from
    // "dev/pts/3".
    for (const char* header :
         {"[recent.%2Fdev%2Fpts%2F3]", "[recent.a%252Fb]", "[recent.%5Bodd%5D]",
          "[recent.100%25%2Fx%5Cy]", "[recent.a b%3Dc;d]"}) {
        EXPECT_TRUE(text.contains(QLatin1String(header))) << header << "\n" << text.toStdString();
    }
}

TEST_F(AppTest, SettingsAreFoundAgainByANewApplicationObject) {
    Start({"vnull0", "/dev/pts/kestrel-none"});
    Click(0);
    CKestrelDoc* doc = Active()->GetDocument();
    doc->m_port.baudRate = 19200;
    doc->m_port.parity = 2;
    doc->SaveSettings();
    // The second port does not exist, so its setting is written straight through the host.
    g_pHost->WriteProfileInt("recent./dev/pts/kestrel-none", "stopbits", 2);
    m_pApp->AddToRecentFileList(QStringLiteral("/tmp/report one.txt"));

    // A new application object reads the same file; the windows that were open are not reopened.
    Restart();
    EXPECT_TRUE(Windows().isEmpty());
    Click(0);
    EXPECT_EQ(Active()->GetDocument()->m_port.baudRate, 19200u);
    EXPECT_EQ(Active()->GetDocument()->m_port.parity, 2);
    // byteSize was never set, and it reads back as 8.
    EXPECT_EQ(Active()->GetDocument()->m_port.byteSize, 8);
    EXPECT_EQ(g_pHost->GetProfileInt("recent./dev/pts/kestrel-none", "stopbits", 0), 2);
    EXPECT_EQ(CProfile().RecentFiles(), QStringList{"/tmp/report one.txt"});
}

TEST_F(AppTest, RecentFileListKeepsFourMostRecentFirst) {
    Start({});
    // After 1 to 5 the list is 5, 4, 3, 2, since 1 falls off at four entries. Adding 3 again moves
    // it to the front instead of repeating it, giving 3, 5, 4, 2.
    for (const char* path :
         {"/r/1.txt", "/r/2.txt", "/r/3.txt", "/r/4.txt", "/r/5.txt", "/r/3.txt"}) {
        m_pApp->AddToRecentFileList(QString::fromLatin1(path));
    }
    QSettings file(QSettings::IniFormat, QSettings::UserScope, "Vel-Mora", "kestrel");
    file.beginGroup("Recent File List");
    EXPECT_EQ(file.childKeys(), (QStringList{"File1", "File2", "File3", "File4"}));
    EXPECT_EQ(file.value("File1").toString(), "/r/3.txt");
    EXPECT_EQ(file.value("File2").toString(), "/r/5.txt");
    EXPECT_EQ(file.value("File3").toString(), "/r/4.txt");
    EXPECT_EQ(file.value("File4").toString(), "/r/2.txt");
}

TEST_F(AppTest, ProfilePortNamesFollowHardwareInKeyOrder) {
    {
        QSettings file(QSettings::IniFormat, QSettings::UserScope, "Vel-Mora", "kestrel");
        // Written out of order; the expected order 1, 2, 3, 10 follows the key numbers, not string
        // order, which would put Port10 before Port2.
        file.setValue("SerialComm/Port10", "/tmp/third");
        file.setValue("SerialComm/Port2", "/tmp/second");
        file.setValue("SerialComm/Port1", "/tmp/first");
        file.setValue("SerialComm/Port3", "vnull1");
    }
    StartWithDefaultPortList();
    std::vector<std::string> names = KestrelPortNames();
    // Whatever hardware this machine has comes first; the profile's names and the pair follow.
    ASSERT_GE(names.size(), 5u);
    // Only the last five names are checked. vnull1 keeps its profile position and is not listed
    // again before vnull0.
    names.erase(names.begin(), names.end() - 5);
    EXPECT_EQ(names, (std::vector<std::string>{"/tmp/first", "/tmp/second", "vnull1", "/tmp/third",
                                               "vnull0"}));
}
