#include "tokenlib/vscmanager.h"

#include "pkcs11backend.h"

#include <liblog/log.h>

#include <libp11.h>
#include <openssl/err.h>
#include <p11-kit/pkcs11.h>
#include <winscard.h>

#include <cwctype>
#include <unistd.h>

namespace TokenUtil {

namespace {

std::vector<std::wstring> &prefixes()
{
    static std::vector<std::wstring> list{L"Microsoft Virtual Smart Card"};
    return list;
}

std::string &module()
{
    static std::string path = "/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so";
    return path;
}

const unsigned long kWrongChv = 0x8010006BUL;

} // namespace

// The selected card through the PKCS#11 module: a context of its own, the
// slot whose description begins with the reader name, its certificates.
struct VscCard {
    PKCS11_CTX *ctx = nullptr;
    PKCS11_SLOT *slots = nullptr;
    unsigned slotCount = 0;
    PKCS11_SLOT *slot = nullptr;
    PKCS11_CERT *certs = nullptr;
    unsigned certCount = 0;

    ~VscCard()
    {
        if (slots)
            PKCS11_release_all_slots(ctx, slots, slotCount);
        if (ctx) {
            PKCS11_CTX_unload(ctx);
            PKCS11_CTX_free(ctx);
        }
    }

    // libp11 drops the object lists when the login state changes: list again.
    bool refresh()
    {
        certs = nullptr;
        certCount = 0;
        return slot && slot->token && PKCS11_enumerate_certs(slot->token, &certs, &certCount) == 0;
    }

    bool open(const std::string &reader)
    {
        if (::access(module().c_str(), R_OK) != 0) {
            KSTV_LOG(LOG_ERROR, "VscManager: card module %s is not readable", module().c_str());
            return false;
        }
        ctx = PKCS11_CTX_new();
        if (!ctx || PKCS11_CTX_load(ctx, module().c_str()) != 0) {
            KSTV_LOG(LOG_ERROR, "VscManager: unable to load card module %s", module().c_str());
            if (ctx)
                PKCS11_CTX_free(ctx);
            ctx = nullptr;
            return false;
        }
        if (PKCS11_enumerate_slots(ctx, &slots, &slotCount) != 0) {
            slots = nullptr;
            slotCount = 0;
            KSTV_LOG(LOG_ERROR, "VscManager: unable to list the slots of %s", module().c_str());
            return false;
        }
        for (unsigned i = 0; i < slotCount; ++i) {
            const char *d = slots[i].description;
            if (d && slots[i].token && std::string(d).compare(0, reader.size(), reader) == 0) {
                slot = &slots[i];
                return true;
            }
        }
        return false;
    }
};

VscManager::VscManager() = default;

VscManager::~VscManager()
{
    releaseCertificates();
    wipe(m_userPin);
}

void VscManager::setReaderPrefixes(const std::vector<std::wstring> &list) { prefixes() = list; }
std::vector<std::wstring> VscManager::readerPrefixes() { return prefixes(); }
void VscManager::setCardModule(const std::string &path) { module() = path; }
std::string VscManager::cardModule() { return module(); }

std::string VscManager::toUtf8(const std::wstring &text)
{
    std::string out;
    for (wchar_t wc : text) {
        const unsigned long c = static_cast<unsigned long>(wc);
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            return std::string();
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::wstring VscManager::fromUtf8(const std::string &text)
{
    std::wstring out;
    for (size_t i = 0; i < text.size();) {
        const unsigned char b = static_cast<unsigned char>(text[i]);
        int extra = b < 0x80 ? 0 : (b >> 5) == 6 ? 1 : (b >> 4) == 14 ? 2 : (b >> 3) == 30 ? 3 : -1;
        if (extra < 0 || i + size_t(extra) >= text.size() + (extra == 0 ? 1 : 0))
            return std::wstring();
        unsigned long c = extra == 0 ? b : b & (0x3F >> extra);
        for (int k = 1; k <= extra; ++k) {
            const unsigned char n = static_cast<unsigned char>(text[i + size_t(k)]);
            if ((n & 0xC0) != 0x80)
                return std::wstring();
            c = (c << 6) | (n & 0x3F);
        }
        out += wchar_t(c);
        i += size_t(extra) + 1;
    }
    return out;
}

bool VscManager::isVirtualSmartCardReader(const std::wstring &readerName)
{
    for (const std::wstring &prefix : prefixes()) {
        if (prefix.empty() || readerName.size() < prefix.size())
            continue;
        bool same = true;
        for (size_t i = 0; i < prefix.size() && same; ++i)
            same = std::towlower(readerName[i]) == std::towlower(prefix[i]);
        if (same)
            return true;
    }
    return false;
}

void VscManager::releaseCertificates()
{
    m_certificateNames.clear();
    m_card.reset();
    m_currentCert = size_t(-1);
}

int VscManager::enumerateTokens(unsigned &count)
{
    releaseCertificates();
    m_tokens.clear();
    m_currentToken = size_t(-1);
    count = 0;
    SCARDCONTEXT context = 0;
    LONG status = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context);
    if (status != SCARD_S_SUCCESS) {
        KSTV_LOG(LOG_ERROR, "VscManager.enumerateTokens: SCardEstablishContext failed, status=0x%08lX",
                 (unsigned long)status);
        return Failed;
    }
    DWORD length = 0;
    status = SCardListReaders(context, nullptr, nullptr, &length);
    if (status == SCARD_E_NO_READERS_AVAILABLE || (status == SCARD_S_SUCCESS && length == 0)) {
        KSTV_LOG(LOG_INFO, "no Microsoft Virtual Smart Card readers available, status=0x%08lX", (unsigned long)status);
        SCardReleaseContext(context);
        return NothingThere;
    }
    if (status != SCARD_S_SUCCESS) {
        KSTV_LOG(LOG_ERROR, "VscManager.enumerateTokens: SCardListReadersW(size) failed, status=0x%08lX",
                 (unsigned long)status);
        SCardReleaseContext(context);
        return NothingThere;
    }
    std::string readers(length, '\0');
    status = SCardListReaders(context, nullptr, &readers[0], &length);
    if (status != SCARD_S_SUCCESS) {
        KSTV_LOG(LOG_ERROR, "VscManager.enumerateTokens: SCardListReadersW(data) failed, status=0x%08lX",
                 (unsigned long)status);
        SCardReleaseContext(context);
        return status == SCARD_E_NO_READERS_AVAILABLE ? NothingThere : Failed;
    }
    readers.resize(length);
    for (size_t at = 0; at < readers.size();) {
        const size_t end = readers.find('\0', at);
        const std::string name = readers.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (name.empty())
            break;
        const std::wstring reader = fromUtf8(name);
        // Linux keeps no device name beside the reader's; the reader name stands in.
        if (isVirtualSmartCardReader(reader))
            m_tokens.push_back({reader, reader});
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    SCardReleaseContext(context);
    count = unsigned(m_tokens.size());
    if (m_tokens.empty())
        KSTV_LOG(LOG_INFO, "no Microsoft Virtual Smart Card readers found");
    return Success;
}

std::vector<std::wstring> VscManager::getTokenNames() const
{
    std::vector<std::wstring> names;
    for (const VscToken &t : m_tokens)
        names.push_back(t.deviceName);
    return names;
}

int VscManager::setCurrentToken(size_t index)
{
    m_currentToken = size_t(-1);
    releaseCertificates();
    if (index < m_tokens.size()) {
        m_currentToken = index;
        return Success;
    }
    KSTV_LOG(LOG_WARNING, "VscManager.setCurrentToken: token index out of range, index=%llu, tokenCount=%llu",
             (unsigned long long)index, (unsigned long long)m_tokens.size());
    return Failed;
}

std::string VscManager::getTokenDescription() const
{
    if (m_currentToken >= m_tokens.size()) {
        KSTV_LOG(LOG_WARNING, "VscManager.getTokenDescription: current token is not selected");
        return std::string();
    }
    return toUtf8(m_tokens[m_currentToken].readerName);
}

std::string VscManager::getDriverPath() const { return module(); }
std::string VscManager::getTokenSerial() const { return "No serial number"; }

int VscManager::enumerateCertificates(int &count)
{
    releaseCertificates();
    count = 0;
    if (m_currentToken >= m_tokens.size()) {
        KSTV_LOG(LOG_WARNING, "VscManager.enumerateCertificates: current token is not selected");
        return NothingThere;
    }
    const std::wstring &reader = m_tokens[m_currentToken].readerName;
    auto card = std::make_unique<VscCard>();
    if (!card->open(toUtf8(reader))) {
        KSTV_LOG(LOG_ERROR, "VscManager.enumerateCertificates: failed to set NCRYPT_READER_PROPERTY, reader=\"%ls\", "
                 "status=0x%08lX", reader.c_str(), 0UL);
        return NothingThere;
    }
    if (PKCS11_enumerate_certs(card->slot->token, &card->certs, &card->certCount) != 0) {
        KSTV_LOG(LOG_ERROR, "VscManager.enumerateCertificates: failed to get smart card certificate store, "
                 "reader=\"%ls\", status=0x%08lX", reader.c_str(), 0UL);
        return Failed;
    }
    for (unsigned i = 0; i < card->certCount; ++i) {
        const std::string name = displayName(card->certs[i].x509);
        m_certificateNames.push_back(name.empty() ? L"(unnamed certificate)" : fromUtf8(name));
    }
    m_card = std::move(card);
    count = int(m_certificateNames.size());
    if (m_certificateNames.empty()) {
        KSTV_LOG(LOG_INFO, "No certificates found on reader=\"%ls\"", reader.c_str());
        return NoCertificates;
    }
    return Success;
}

int VscManager::getCertificateNames(std::vector<std::string> &names) const
{
    names.clear();
    for (const std::wstring &name : m_certificateNames)
        names.push_back(toUtf8(name));
    return names.empty() ? NoCertificates : Success;
}

int VscManager::setCertNumber(size_t index)
{
    m_currentCert = size_t(-1);
    if (index < m_certificateNames.size()) {
        m_currentCert = index;
        return Success;
    }
    KSTV_LOG(LOG_WARNING, "VscManager.setCertNumber: certificate index out of range, index=%llu, certCount=%llu",
             (unsigned long long)index, (unsigned long long)m_certificateNames.size());
    return Failed;
}

int VscManager::getCert(std::vector<unsigned char> &der) const
{
    der.clear();
    if (m_currentCert >= m_certificateNames.size()) {
        KSTV_LOG(LOG_WARNING, "VscManager.getCert: current certificate is not selected");
        return NoCertificates;
    }
    X509 *cert = m_card && m_currentCert < m_card->certCount ? m_card->certs[m_currentCert].x509 : nullptr;
    unsigned char *buffer = nullptr;
    const int length = cert ? i2d_X509(cert, &buffer) : 0;
    if (length <= 0 || !buffer) {
        KSTV_LOG(LOG_ERROR, "VscManager.getCert: selected certificate context or DER is empty");
        return Failed;
    }
    der.assign(buffer, buffer + length);
    OPENSSL_free(buffer);
    return Success;
}

int VscManager::setUserPin(const std::string &pin)
{
    wipe(m_userPin);
    m_userPin = pin;
    return Success;
}

int VscManager::openKey(bool sign, const unsigned char *data, int size, std::vector<unsigned char> *out)
{
    X509 *cert = m_card && m_currentCert < m_card->certCount ? m_card->certs[m_currentCert].x509 : nullptr;
    if (!cert) {
        KSTV_LOG(LOG_WARNING, "VscManager.getPrivateKey: certificate context is null or invalid");
        return NoCertificates;
    }
    if (m_userPin.empty()) {
        KSTV_LOG(LOG_WARNING, "PIN is empty");
        return BadPin;
    }
    if (fromUtf8(m_userPin).empty()) {
        KSTV_LOG(LOG_WARNING, "VscManager.getPrivateKey: failed to convert PIN");
        return BadPin;
    }
    const std::wstring &reader = m_tokens[m_currentToken].readerName;
    ERR_clear_error();
    const int loginResult = PKCS11_login(m_card->slot, 0, m_userPin.c_str());
    const unsigned long reason = loginResult == 0 ? CKR_OK : lastCkrReason();
    m_card->refresh();
    if (loginResult != 0) {
        // Only a PIN the card refused is a wrong PIN; a locked PIN or a card
        // that went away is a failure the user cannot mend by typing again.
        if (reason == CKR_PIN_INCORRECT || reason == CKR_PIN_INVALID || reason == CKR_PIN_LEN_RANGE) {
            KSTV_LOG(LOG_WARNING, "Wrong PIN, reader=\"%ls\", status=0x%08lX", reader.c_str(), kWrongChv);
            return WrongPin;
        }
        KSTV_LOG(LOG_ERROR, "VscManager.getPrivateKey: failed to set NCRYPT_PIN_PROPERTY on key, reader=\"%ls\", "
                 "status=0x%08lX (%s)", reader.c_str(), reason, ckrName(reason));
        return Failed;
    }
    int rc = Success;
    if (sign) {
        PKCS11_CERT *c = m_currentCert < m_card->certCount ? &m_card->certs[m_currentCert] : nullptr;
        PKCS11_KEY *key = c ? PKCS11_find_key(c) : nullptr;
        EVP_PKEY *pkey = key ? PKCS11_get_private_key(key) : nullptr;
        if (!pkey) {
            KSTV_LOG(LOG_ERROR, "VscManager.getPrivateKey: NCryptOpenKey failed, reader=\"%ls\", container=\"%s\", "
                     "keySpec=%lu, status=0x%08lX", reader.c_str(), c && c->label ? c->label : "", 0UL, 0UL);
            rc = Failed;
        } else {
            rc = signPkinitCms(c->x509, pkey, c->label, data, unsigned(size), *out);
            EVP_PKEY_free(pkey);
        }
    }
    PKCS11_logout(m_card->slot);
    m_card->refresh();
    return rc;
}

int VscManager::tryToLogin()
{
    if (m_currentToken >= m_tokens.size()) {
        KSTV_LOG(LOG_WARNING, "VscManager.tryToLogin: current token is not selected");
        return NothingThere;
    }
    if (m_currentCert >= m_certificateNames.size()) {
        KSTV_LOG(LOG_WARNING, "VscManager.tryToLogin: current certificate is not selected");
        return NoCertificateSelected;
    }
    return openKey(false, nullptr, 0, nullptr);
}

int VscManager::signData(const unsigned char *data, int size, std::vector<unsigned char> &out)
{
    out.clear();
    if (!data || size <= 0) {
        KSTV_LOG(LOG_WARNING, "VscManager.signData: input data is null or empty");
        return NoData;
    }
    if (m_currentToken >= m_tokens.size()) {
        KSTV_LOG(LOG_WARNING, "VscManager.signData: current token is not selected");
        return NothingThere;
    }
    if (m_currentCert >= m_certificateNames.size()) {
        KSTV_LOG(LOG_WARNING, "VscManager.signData: current certificate is not selected");
        return NoCertificateSelected;
    }
    const int rc = openKey(true, data, size, &out);
    if (rc != Success && rc != Failed)
        KSTV_LOG(LOG_WARNING, "VscManager.signData: getPrivateKey failed, error=%d", rc);
    return rc;
}

} // namespace TokenUtil
