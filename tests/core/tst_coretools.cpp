#include "core/certificategenerator.h"
#include "core/emailfromaddressstring.h"
#include "core/socketerror2str.h"
#include "core/stringtool.h"
#include "core/sysinfotool.h"
#include "support/certificatefactory.h"
#include "support/testmain.h"

#include <openssl/err.h>
#include <openssl/x509.h>

// StringTool, emailFromAddressString, socketError2Str, SysInfoTool and CertificateGenerator.
class TestCoreTools : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void extract_data()
    {
        QTest::addColumn<bool>("email"); // else the IPv4 address
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        const auto row = [](const char *name, bool email, const char *text, const char *expected) {
            QTest::newRow(name) << email << QString(text) << QString(expected);
        };
        row("address, line end", false, "198.51.100.23\n", "198.51.100.23");
        row("address in a page", false, "<p>Current IP Address: 192.0.2.250</p>", "192.0.2.250");
        row("first address of two", false, "from 10.0.0.1 to 10.0.0.2", "10.0.0.1");
        row("address edge values", false, "ip=255.255.255.255;", "255.255.255.255");
        row("three parts", false, "1.2.3", "");
        row("display name", true, "Al <al.smith@mail.example.org>", "al.smith@mail.example.org");
        row("special characters", true, "<o'brien+tag_1@ex-ample.co.uk>",
            "o'brien+tag_1@ex-ample.co.uk");
        row("first e-mail of two", true, "a@b.example, c@d.example", "a@b.example");
        row("no dot in the domain", true, "root@localhost", "");
        row("hyphen first in a label", true, "a@-bad.example", "");
    }

    void extract()
    {
        QFETCH(bool, email);
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(email ? emailFromAddressString(text) : StringTool::cutIpAddress(text), expected);
    }

    void randomNumbers()
    {
        QSet<int> seen; // 3000 draws from three values miss one with a probability below 1e-500
        for (int i = 0; i < 3000; ++i) {
            seen << StringTool::generateRandomNumber(3, 1)
                 << StringTool::generateRandomNumber(7, 7);
            QVERIFY(StringTool::generateRandomNumber(INT_MAX - 1, INT_MAX) >= INT_MAX - 1);
            QVERIFY(StringTool::generateRandomNumber(INT_MIN, INT_MIN + 1) <= INT_MIN + 1);
        }
        QCOMPARE(seen, QSet<int>({1, 2, 3, 7}));
    }

    void knownAnswers()
    {
        QCOMPARE(StringTool::base64_string("user:p\u00e4ss"), QStringLiteral("dXNlcjpww6Rzcw=="));
        QCOMPARE(QByteArray(StringTool::copyData(QByteArray("ab\0cd", 5)).get()), QByteArray("ab"));
        QCOMPARE(QByteArray(StringTool::copyData(QByteArray()).get()), QByteArray(""));
        QCOMPARE(StringTool::join({1, -2, 3}), QStringLiteral("1,-2,3"));
        // The names of the enum's values up to ProxyProtocolError, none for later ones.
        const QMetaEnum names = QMetaEnum::fromType<QAbstractSocket::SocketError>();
        for (int value = -2; value <= 22; ++value)
            QCOMPARE(socketError2Str(QAbstractSocket::SocketError(value)),
                     QString(value <= QAbstractSocket::ProxyProtocolError ? names.valueToKey(value)
                                                                          : nullptr));
    }

    // The MD5 of the MACs in the order of the interface names; addresses do not count.
    void systemFacts()
    {
        const auto uid = &SysInfoTool::hardwareUidFrom;
        QCOMPARE(SysInfoTool::os(), QStringLiteral("mac"));
        QCOMPARE(uid({}), QStringLiteral("d41d8cd98f00b204e9800998ecf8427e"));
        NetworkTool::InterfaceMap two;
        two.insert("eth0", {"eth0", QHostAddress("10.1.2.3"), "02:FC:00:00:00:01"});
        two.insert("en1", {"en1", QHostAddress("10.9.9.9"), "AA:BB:CC:DD:EE:01"});
        QCOMPARE(uid(two), QStringLiteral("a017018d7cf821d5f136f884cfda8330"));
        two.remove("en1");
        QCOMPARE(uid(two), QStringLiteral("682684c873e6ce52721f1014633bcca1"));
        QCOMPARE(SysInfoTool::hardwareUid(), uid(NetworkTool::getInterfacesInfo(false)));
        long long total = -1, available = -1;
        QVERIFY(SysInfoTool::getFreeTotalSpace(".", &total, &available));
        QVERIFY(total > 0 && available >= 0 && available <= total);
        QVERIFY(!SysInfoTool::freeSpaceRemains(".", total));
        QVERIFY(!SysInfoTool::freeSpaceRemains("no/such/folder", -1));
    }

    void generatedCertificate()
    {
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        QSslCertificate certificate;
        QSslKey key;
        QVERIFY(!CertificateGenerator::generateCertificate(nullptr, &key));
        QVERIFY(!CertificateGenerator::generateCertificate(&certificate, nullptr));
        QVERIFY(CertificateGenerator::generateCertificate(&certificate, &key));
        QVERIFY(CertificateGenerator::isPrivateKeyCorrespondsToCertificate(certificate, key));
        QVERIFY(!CertificateGenerator::isPrivateKeyCorrespondsToCertificate(
            certificate, TestSupport::CertificateFactory::leaf().key));
        QCOMPARE(ERR_peek_error(), 0UL); // nothing left to confuse the thread's next TLS operation
        QCOMPARE(key.length(), 2048);
        QVERIFY(key.toPem().startsWith("-----BEGIN RSA PRIVATE KEY-----"));
        QCOMPARE(certificate.version(), QByteArray("3"));
        QVERIFY(certificate.isSelfSigned());
        QCOMPARE(certificate.serialNumber(), QByteArray("39"));
        QCOMPARE(certificate.subjectInfo(QSslCertificate::CommonName), QStringList{"TolvaneMail"});
        QCOMPARE(certificate.subjectInfo(QSslCertificate::Organization), QStringList{"Tolvane"});
        QCOMPARE(certificate.subjectInfo(QSslCertificate::EmailAddress),
                 QStringList{"support@tolvane.com"});
        QVERIFY(qAbs(certificate.effectiveDate().toSecsSinceEpoch() - (now - 172800)) < 120);
        QVERIFY(qAbs(certificate.expiryDate().toSecsSinceEpoch() - (now + 1895LL * 86400)) < 120);

        // Signed with MD5 (its algorithm's identifier), the key's public exponent 65537.
        QVERIFY(certificate.toDer().contains(QByteArray::fromHex("06092a864886f70d010104")));
        QVERIFY(certificate.publicKey().toDer().endsWith(QByteArray::fromHex("0203010001")));
        auto *x509 = static_cast<X509 *>(certificate.handle()); // in the OpenSSL backend
        QCOMPARE(QSslCertificate(CertificateGenerator::X509_to_pem(x509)), certificate);
        QVERIFY(CertificateGenerator::X509_to_pem(nullptr).isEmpty());
    }
};

TOLVANE_TEST_MAIN(TestCoreTools)
#include "tst_coretools.moc"
