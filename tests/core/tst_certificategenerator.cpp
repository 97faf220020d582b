#include "core/certificategenerator.h"
#include "support/certificatefactory.h"
#include "support/testmain.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/x509.h>

using TestSupport::CertificateFactory;

class TestCertificateGenerator : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void generatedCertificate()
    {
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        QSslCertificate certificate;
        QSslKey key;
        QVERIFY(!CertificateGenerator::generateCertificate(nullptr, &key));
        QVERIFY(!CertificateGenerator::generateCertificate(&certificate, nullptr));
        QVERIFY(key.isNull() && certificate.isNull());
        QVERIFY(CertificateGenerator::generateCertificate(&certificate, &key));
        QVERIFY(CertificateGenerator::isPrivateKeyCorrespondsToCertificate(certificate, key));
        QVERIFY(!CertificateGenerator::isPrivateKeyCorrespondsToCertificate(
            certificate, CertificateFactory::leaf().key));
        QCOMPARE(key.length(), 2048);
        QVERIFY(key.toPem().startsWith("-----BEGIN RSA PRIVATE KEY-----"));
        QCOMPARE(certificate.version(), QByteArray("3"));
        QVERIFY(certificate.isSelfSigned());
        QCOMPARE(certificate.subjectInfo(QSslCertificate::CommonName), QStringList{"TolvaneMail"});
        QCOMPARE(certificate.subjectInfo(QSslCertificate::Organization), QStringList{"Tolvane"});
        QCOMPARE(certificate.subjectInfo(QSslCertificate::EmailAddress),
                 QStringList{"support@tolvane.com"});
        QVERIFY(qAbs(certificate.effectiveDate().toSecsSinceEpoch() - (now - 172800)) < 120);
        QVERIFY(qAbs(certificate.expiryDate().toSecsSinceEpoch() - (now + 1895LL * 86400)) < 120);

        const QByteArray der = certificate.toDer();
        const auto *data = reinterpret_cast<const unsigned char *>(der.constData());
        const std::unique_ptr<X509, decltype(&X509_free)> x509(d2i_X509(nullptr, &data, der.size()),
                                                               X509_free);
        QCOMPARE(ASN1_INTEGER_get(X509_get0_serialNumber(x509.get())), 57L);
        QCOMPARE(X509_get_signature_nid(x509.get()), NID_md5WithRSAEncryption);
        BIGNUM *exponent = nullptr;
        QVERIFY(
            EVP_PKEY_get_bn_param(X509_get0_pubkey(x509.get()), OSSL_PKEY_PARAM_RSA_E, &exponent));
        QCOMPARE(BN_get_word(exponent), static_cast<BN_ULONG>(65537));
        BN_free(exponent);
        QCOMPARE(QSslCertificate(CertificateGenerator::X509_to_pem(x509.get())), certificate);
        QVERIFY(CertificateGenerator::X509_to_pem(nullptr).isEmpty());
    }

    // The test identities that stand for a wrong issuer or a wrong name fail verification for
    // that one reason and no other, so the tests that expect them refused test that reason.
    void testIdentitiesFailForOneReason_data()
    {
        QTest::addColumn<QSslCertificate>("certificate");
        QTest::addColumn<QSslCertificate>("trusted");
        QTest::addColumn<QList<int>>("errors");
        TestSupport::CertificateOptions otherName; // as the registry stand-in's kWrongName
        otherName.commonName = "registry.invalid";
        otherName.dnsNames = QStringList{otherName.commonName};
        otherName.addresses.clear();
        QTest::newRow("foreign leaf, with its CA")
            << CertificateFactory::foreignLeaf().certificate
            << CertificateFactory::foreignCa().certificate << QList<int>();
        QTest::newRow("leaf for another name")
            << CertificateFactory::makeLeaf(otherName).certificate
            << CertificateFactory::ca().certificate << QList<int>{QSslError::HostNameMismatch};
    }

    void testIdentitiesFailForOneReason()
    {
        QFETCH(QSslCertificate, certificate);
        QFETCH(QSslCertificate, trusted);
        QFETCH(QList<int>, errors);
        const QSslConfiguration saved = QSslConfiguration::defaultConfiguration();
        QSslConfiguration configuration = saved;
        configuration.setCaCertificates({trusted});
        QSslConfiguration::setDefaultConfiguration(configuration);
        QList<int> found;
        for (const QSslError &error : QSslCertificate::verify({certificate}, "127.0.0.1"))
            found << error.error();
        QSslConfiguration::setDefaultConfiguration(saved);
        QCOMPARE(found, errors);
    }
};

TOLVANE_TEST_MAIN(TestCertificateGenerator)
#include "tst_certificategenerator.moc"
