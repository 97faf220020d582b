#pragma once

#include <QByteArray>
#include <QSslCertificate>
#include <QSslKey>

namespace TestSupport {

// A private key with its certificate, in Qt's form and as PEM text.
struct TestIdentity
{
    QSslKey key;
    QSslCertificate certificate;
    QByteArray keyPem;         // "-----BEGIN RSA PRIVATE KEY-----"
    QByteArray certificatePem; // "-----BEGIN CERTIFICATE-----"

    bool isNull() const { return key.isNull() || certificate.isNull(); }
};

} // namespace TestSupport
