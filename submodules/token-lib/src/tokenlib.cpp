#include "tokenlib/tokenlib.h"
#include "tokenlib/vscmanager.h"

#include "pkcs11backend.h"

#include <openssl/ssl.h>

#include <cassert>

namespace TokenUtil {

namespace {
int instanceCount = 0;
}

int tokenLibInstances() { return instanceCount; }

TokenLib::TokenLib()
{
    if (instanceCount == 0) {
        discoverDrivers();
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
        OPENSSL_init_ssl(0, nullptr);
        loadDrivers();
    }
    ++instanceCount;
    m_vscManager = std::make_unique<VscManager>();
}

TokenLib::~TokenLib()
{
    --instanceCount;
    clearTokens();
    if (instanceCount <= 0 && driversLoaded())
        releaseDrivers();
    m_vscManager.reset();
}

void TokenLib::clearTokens()
{
    m_tokens.clear();
    m_currentToken = nullptr;
    m_pkcs11TokenCount = size_t(-1);
    m_currentTokenIndex = size_t(-1);
}

bool TokenLib::isCurrentTokenVirtual() const
{
    return m_currentTokenIndex != size_t(-1) && m_currentTokenIndex < m_tokens.size() &&
           m_tokens[m_currentTokenIndex].isMsTpmToken;
}

int TokenLib::enumerateTokens(unsigned &count)
{
    clearTokens();
    unsigned virtualCount = 0;
    m_vscManager->enumerateTokens(virtualCount);
    if (!driversLoaded() && virtualCount == 0)
        return NoDrivers;
    for (DriverContext *driver : loadedDrivers()) {
        std::vector<Token> found = enumerateDriverTokens(*driver);
        m_tokens.insert(m_tokens.end(), found.begin(), found.end());
    }
    m_pkcs11TokenCount = m_tokens.size();
    for (const std::wstring &name : m_vscManager->getTokenNames()) {
        Token token;
        token.vscName = name;
        token.hasMechanisms = true;
        token.isMsTpmToken = true;
        m_tokens.push_back(token);
    }
    count = unsigned(m_tokens.size());
    if (m_tokens.empty())
        return NothingThere;
    setCurrentToken(0);
    return Success;
}

std::vector<std::string> TokenLib::tokenNames() const
{
    std::vector<std::string> names;
    for (const Token &token : m_tokens)
        names.push_back(token.isMsTpmToken ? VscManager::toUtf8(token.vscName) : token.slotDescription);
    return names;
}

bool TokenLib::isTokenUsable(size_t index) const
{
    if (index >= m_tokens.size())
        return false;
    return m_tokens[index].isMsTpmToken || m_tokens[index].hasMechanisms;
}

int TokenLib::setCurrentToken(size_t index)
{
    m_currentToken = nullptr;
    m_currentTokenIndex = size_t(-1);
    if (index >= m_tokens.size())
        return Failed;
    if (index >= m_pkcs11TokenCount) {
        assert(m_tokens.at(index).isMsTpmToken && "tokens.at(num).isMsTpmToken");
        const int rc = m_vscManager->setCurrentToken(index - m_pkcs11TokenCount);
        if (rc != Success)
            return rc;
    }
    m_currentToken = m_tokens[index].d.get();
    m_currentTokenIndex = index;
    return Success;
}

int TokenLib::enumerateCertificates(int &count)
{
    count = 0;
    if (isCurrentTokenVirtual())
        return m_vscManager->enumerateCertificates(count);
    return pkcs11EnumerateCertificates(m_currentToken, count);
}

int TokenLib::certificateUserNames(std::vector<std::string> &names)
{
    names.clear();
    if (isCurrentTokenVirtual()) {
        int n = 0;
        const int rc = m_vscManager->enumerateCertificates(n);
        if (rc != Success)
            return rc;
        return m_vscManager->getCertificateNames(names);
    }
    return pkcs11CertificateUserNames(m_currentToken, names);
}

int TokenLib::setCertNumber(size_t index)
{
    if (isCurrentTokenVirtual())
        return m_vscManager->setCertNumber(index);
    return pkcs11SetCertNumber(m_currentToken, index);
}

int TokenLib::setUserPin(const std::string &pin)
{
    if (isCurrentTokenVirtual())
        return m_vscManager->setUserPin(pin);
    return pkcs11SetUserPin(m_currentToken, pin);
}

int TokenLib::login()
{
    if (isCurrentTokenVirtual())
        return m_vscManager->tryToLogin();
    return pkcs11Login(m_currentToken);
}

std::string TokenLib::tokenDescription() const
{
    if (isCurrentTokenVirtual())
        return m_vscManager->getTokenDescription();
    return pkcs11TokenDescription(m_currentToken);
}

int TokenLib::certificateDer(std::vector<unsigned char> &der)
{
    der.clear();
    if (isCurrentTokenVirtual())
        return m_vscManager->getCert(der);
    return pkcs11CertificateDer(m_currentToken, der);
}

std::string TokenLib::driverPath() const
{
    if (isCurrentTokenVirtual())
        return m_vscManager->getDriverPath();
    return pkcs11DriverPath(m_currentToken);
}

int TokenLib::signPkinitData(const unsigned char *data, unsigned size, std::vector<unsigned char> &signature)
{
    if (isCurrentTokenVirtual())
        return m_vscManager->signData(data, int(size), signature);
    return pkcs11SignPkinitData(m_currentToken, data, size, signature);
}

std::string TokenLib::tokenSerial() const
{
    if (isCurrentTokenVirtual())
        return m_vscManager->getTokenSerial();
    return pkcs11TokenSerial(m_currentToken);
}

} // namespace TokenUtil
