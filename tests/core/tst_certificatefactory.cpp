#include "core/certificategenerator.h"
#include "support/certificatefactory.h"
#include "support/testmain.h"

#include <QSettings>
#include <QSslConfiguration>
#include <QSslError>
#include <QTemporaryDir>
#include <QtTest>

using TestSupport::CertificateFactory;
using TestSupport::TestIdentity;

// The shared certificate factory of the tests: what it makes must really chain (or not) the way
// the tests that use it assume.
class TestCertificateFactory : public QObject
{
    Q_OBJECT

private:
    static QList<QSslError::SslError> verifyAgainst(const TestIdentity &leaf,
                                                   const QList<QSslCertificate> &trusted,
                                                   const QString &host)
    {
        const QSslConfiguration saved = QSslConfiguration::defaultConfiguration();
        QSslConfiguration configuration = saved;
        configuration.setCaCertificates(trusted);
        QSslConfiguration::setDefaultConfiguration(configuration);
        QList<QSslError::SslError> errors;
        for (const QSslError &error : QSslCertificate::verify({leaf.certificate}, host))
            errors << error.error();
        QSslConfiguration::setDefaultConfiguration(saved);
        return errors;
    }

private Q_SLOTS:
    void identitiesAreComplete_data()
    {
        QTest::addColumn<int>("which");
        QTest::newRow("ca") << 0;
        QTest::newRow("leaf") << 1;
        QTest::newRow("other leaf") << 2;
        QTest::newRow("foreign ca") << 3;
        QTest::newRow("foreign leaf") << 4;
        QTest::newRow("homebridge 0") << 5;
        QTest::newRow("homebridge 1") << 6;
    }

    void identitiesAreComplete()
    {
        QFETCH(int, which);
        const TestIdentity *identities[] = {
            &CertificateFactory::ca(),          &CertificateFactory::leaf(),
            &CertificateFactory::otherLeaf(),   &CertificateFactory::foreignCa(),
            &CertificateFactory::foreignLeaf(), &CertificateFactory::homeBridge(0),
            &CertificateFactory::homeBridge(1),
        };
        const TestIdentity &identity = *identities[which];
        QVERIFY(!identity.isNull());
        QVERIFY(identity.keyPem.startsWith("-----BEGIN RSA PRIVATE KEY-----"));
        QVERIFY(identity.certificatePem.startsWith("-----BEGIN CERTIFICATE-----"));
        QCOMPARE(identity.key.length(), 2048);
        QVERIFY(CertificateGenerator::isPrivateKeyCorrespondsToCertificate(identity.certificate,
                                                                           identity.key));
        QCOMPARE(identity.certificate.version(), QByteArray("3"));
        // Every identity has a key of its own.
        for (const TestIdentity *other : identities) {
            if (other != &identity)
                QVERIFY(other->keyPem != identity.keyPem);
        }
        // The cache hands out the same material on every call.
        QCOMPARE(identities[which]->certificatePem, identity.certificatePem);
    }

    void leafChainsToItsCa()
    {
        QVERIFY(CertificateFactory::ca().certificate.isSelfSigned());
        QVERIFY(verifyAgainst(CertificateFactory::leaf(), {CertificateFactory::ca().certificate},
                              QStringLiteral("localhost"))
                    .isEmpty());
        QVERIFY(verifyAgainst(CertificateFactory::otherLeaf(),
                              {CertificateFactory::ca().certificate}, QStringLiteral("127.0.0.1"))
                    .isEmpty());
        QVERIFY(verifyAgainst(CertificateFactory::leaf(), {CertificateFactory::ca().certificate},
                              QStringLiteral("127.0.0.2"))
                    .contains(QSslError::HostNameMismatch));
        QVERIFY(verifyAgainst(CertificateFactory::foreignLeaf(),
                              {CertificateFactory::ca().certificate}, QStringLiteral("localhost"))
                    .contains(QSslError::UnableToGetLocalIssuerCertificate));
        QVERIFY(verifyAgainst(CertificateFactory::foreignLeaf(),
                              {CertificateFactory::foreignCa().certificate},
                              QStringLiteral("localhost"))
                    .isEmpty());
    }

    void leafNames()
    {
        const QSslCertificate &leaf = CertificateFactory::leaf().certificate;
        const auto names = leaf.subjectAlternativeNames();
        QCOMPARE(names.values(QSsl::DnsEntry), QList<QString>{QStringLiteral("localhost")});
        QCOMPARE(names.values(QSsl::IpAddressEntry), QList<QString>{QStringLiteral("127.0.0.1")});
    }

    void homeBridgeIsSelfSigned()
    {
        const QSslCertificate &one = CertificateFactory::homeBridge(0).certificate;
        const QSslCertificate &two = CertificateFactory::homeBridge(1).certificate;
        QVERIFY(one.isSelfSigned());
        QVERIFY(two.isSelfSigned());
        QVERIFY(one != two);
        QCOMPARE(one.subjectInfo(QSslCertificate::CommonName), QStringList{"TolvaneMail"});
    }

    void customValidity()
    {
        TestSupport::CertificateOptions options;
        options.notBefore = QDateTime::currentDateTimeUtc().addDays(-10);
        options.notAfter = QDateTime::currentDateTimeUtc().addDays(-1);
        const TestIdentity expired = CertificateFactory::makeLeaf(options);
        QVERIFY(!expired.isNull());
        QVERIFY(expired.certificate.expiryDate() < QDateTime::currentDateTimeUtc());
        QVERIFY(verifyAgainst(expired, {CertificateFactory::ca().certificate},
                              QStringLiteral("localhost"))
                    .contains(QSslError::CertificateExpired));
    }

    void registryConfig()
    {
        QTemporaryDir dir;
        const QString path = CertificateFactory::writeRegistryConfig(dir.path(), 4443);
        QCOMPARE(path, dir.filePath(QStringLiteral("config.cfg")));
        QSettings settings(path, QSettings::IniFormat);
        QCOMPARE(settings.value(QStringLiteral("Main/registry_host")).toString(),
                 QStringLiteral("127.0.0.1"));
        QCOMPARE(settings.value(QStringLiteral("Main/registry_port")).toInt(), 4443);
        const QString caFile = settings.value(QStringLiteral("Main/registry_cert_file")).toString();
        QFile ca(caFile);
        QVERIFY(ca.open(QIODevice::ReadOnly));
        QCOMPARE(QSslCertificate(ca.readAll(), QSsl::Pem), CertificateFactory::ca().certificate);
    }
};

TOLVANE_TEST_MAIN(TestCertificateFactory)
#include "tst_certificatefactory.moc"
