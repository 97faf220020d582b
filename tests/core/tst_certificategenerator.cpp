#include "core/certificategenerator.h"

#include "support/certificatefactory.h"
#include "support/tlstestserver.h"
#include "support/testmain.h"

#include <QSslSocket>
#include <QtTest>
#include <memory>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

using TestSupport::CertificateFactory;

Q_DECLARE_METATYPE(QSslKey)

namespace {
struct X509Free {
    void operator()(X509 *certificate) const { X509_free(certificate); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr toX509(const QSslCertificate &certificate)
{
    const QByteArray der = certificate.toDer();
    const unsigned char *data = reinterpret_cast<const unsigned char *>(der.constData());
    return X509Ptr(d2i_X509(nullptr, &data, der.size()));
}
} // namespace

class TestCertificateGenerator : public QObject
{
    Q_OBJECT

private:
    QSslCertificate m_certificate;
    QSslKey m_key;
    QDateTime m_generatedAt;

private Q_SLOTS:
    void initTestCase()
    {
        m_generatedAt = QDateTime::currentDateTimeUtc();
        QVERIFY(CertificateGenerator::generateCertificate(&m_certificate, &m_key));
    }

    void certificateProperties()
    {
        QVERIFY(!m_certificate.isNull());
        QVERIFY(!m_key.isNull());
        QCOMPARE(m_key.type(), QSsl::PrivateKey);
        QCOMPARE(m_key.algorithm(), QSsl::Rsa);
        QCOMPARE(m_key.length(), 2048);
        QVERIFY(m_key.toPem().startsWith("-----BEGIN RSA PRIVATE KEY-----"));
        QCOMPARE(m_certificate.version(), QByteArray("3"));
        QVERIFY(m_certificate.isSelfSigned());
        QCOMPARE(m_certificate.subjectInfo(QSslCertificate::CommonName),
                 QStringList{QStringLiteral("TolvaneMail")});
        QCOMPARE(m_certificate.subjectInfo(QSslCertificate::Organization),
                 QStringList{QString::fromLatin1(CertificateGenerator::kOrganization)});
        QCOMPARE(m_certificate.subjectInfo(QSslCertificate::EmailAddress),
                 QStringList{QString::fromLatin1(CertificateGenerator::kEmailAddress)});
        QCOMPARE(m_certificate.issuerInfo(QSslCertificate::CommonName),
                 m_certificate.subjectInfo(QSslCertificate::CommonName));

        const qint64 notBefore = m_certificate.effectiveDate().toSecsSinceEpoch();
        const qint64 expectedNotBefore = m_generatedAt.toSecsSinceEpoch() - 172800;
        QVERIFY(qAbs(notBefore - expectedNotBefore) < 120);
        const qint64 notAfter = m_certificate.expiryDate().toSecsSinceEpoch();
        const qint64 expectedNotAfter = m_generatedAt.toSecsSinceEpoch() + 1895LL * 86400;
        QVERIFY(qAbs(notAfter - expectedNotAfter) < 120);

        X509Ptr x509 = toX509(m_certificate);
        QVERIFY(x509);
        QCOMPARE(ASN1_INTEGER_get(X509_get0_serialNumber(x509.get())), 57L);
        QCOMPARE(X509_get_signature_nid(x509.get()), NID_md5WithRSAEncryption);
        BIGNUM *exponent = nullptr;
        QVERIFY(EVP_PKEY_get_bn_param(X509_get0_pubkey(x509.get()), OSSL_PKEY_PARAM_RSA_E,
                                      &exponent));
        QCOMPARE(BN_get_word(exponent), static_cast<BN_ULONG>(65537));
        BN_free(exponent);
        QVERIFY(CertificateGenerator::isPrivateKeyCorrespondsToCertificate(m_certificate, m_key));
    }

    void pemOfX509()
    {
        X509Ptr x509 = toX509(m_certificate);
        QVERIFY(x509);
        const QByteArray pem = CertificateGenerator::X509_to_pem(x509.get());
        QVERIFY(pem.startsWith("-----BEGIN CERTIFICATE-----\n"));
        QCOMPARE(QSslCertificate(pem, QSsl::Pem), m_certificate);
        QVERIFY(CertificateGenerator::X509_to_pem(nullptr).isEmpty());
    }

    void everyCallMakesANewKey()
    {
        QSslCertificate certificate;
        QSslKey key;
        QVERIFY(CertificateGenerator::generateCertificate(&certificate, &key));
        QVERIFY(key.toDer() != m_key.toDer());
        QVERIFY(certificate != m_certificate);
        QVERIFY(!CertificateGenerator::isPrivateKeyCorrespondsToCertificate(m_certificate, key));
    }

    void missingOutputs()
    {
        QSslCertificate certificate;
        QSslKey key;
        QVERIFY(!CertificateGenerator::generateCertificate(nullptr, &key));
        QVERIFY(!CertificateGenerator::generateCertificate(&certificate, nullptr));
        QVERIFY(key.isNull());
        QVERIFY(certificate.isNull());
    }

    void keyCorrespondence_data()
    {
        QTest::addColumn<QSslCertificate>("certificate");
        QTest::addColumn<QSslKey>("key");
        QTest::addColumn<bool>("matches");
        const auto &leaf = CertificateFactory::leaf();
        const auto &other = CertificateFactory::otherLeaf();
        QTest::newRow("own key") << leaf.certificate << leaf.key << true;
        QTest::newRow("same CA, other key") << leaf.certificate << other.key << false;
        QTest::newRow("self-signed with its key")
            << CertificateFactory::homeBridge().certificate << CertificateFactory::homeBridge().key
            << true;
        QTest::newRow("null key") << leaf.certificate << QSslKey() << false;
        QTest::newRow("null certificate") << QSslCertificate() << leaf.key << false;
        QTest::newRow("public key only") << leaf.certificate << leaf.certificate.publicKey() << false;
    }

    void keyCorrespondence()
    {
        QFETCH(QSslCertificate, certificate);
        QFETCH(QSslKey, key);
        QFETCH(bool, matches);
        QCOMPARE(CertificateGenerator::isPrivateKeyCorrespondsToCertificate(certificate, key),
                 matches);
    }

    void acceptedByARealHandshake()
    {
        TestSupport::TestIdentity identity;
        identity.certificate = m_certificate;
        identity.key = m_key;
        TestSupport::TlsTestServer server(identity);
        QVERIFY(server.listenOnLoopback());

        QSslSocket client;
        QSslConfiguration configuration = client.sslConfiguration();
        configuration.setCaCertificates({m_certificate});
        configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
        client.setSslConfiguration(configuration);
        QSignalSpy encrypted(&client, &QSslSocket::encrypted);
        QList<QSslError> errors;
        connect(&client, QOverload<const QList<QSslError> &>::of(&QSslSocket::sslErrors), this,
                [&errors](const QList<QSslError> &list) { errors += list; });
        client.connectToHostEncrypted(QStringLiteral("127.0.0.1"), server.serverPort(),
                                      QStringLiteral("TolvaneMail"));
        QVERIFY(encrypted.wait(30000));
        QVERIFY2(errors.isEmpty(), qPrintable(errors.value(0).errorString()));
        QCOMPARE(client.peerCertificate(), m_certificate);
    }
};

TOLVANE_TEST_MAIN(TestCertificateGenerator)
#include "tst_certificategenerator.moc"
