#include "pkcs11backend.h"

#include <platform/library.h>

#include <liblog/log.h>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <p11-kit/pkcs11.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <unistd.h>

namespace TokenUtil {

namespace {

std::vector<std::string> &candidates()
{
    static std::vector<std::string> list = defaultDriverCandidates();
    return list;
}

// The registry; released at exit by the static destructor of Drivers.
struct Drivers {
    std::vector<std::string> paths;
    std::vector<std::unique_ptr<DriverContext>> contexts;
    bool loaded = false;
    ~Drivers() { release(); }
    void release();
};

Drivers &registry()
{
    static Drivers drivers;
    return drivers;
}

void releaseDriverContext(DriverContext &driver)
{
    if (driver.slots)
        PKCS11_release_all_slots(driver.ctx, driver.slots, driver.slotCount);
    driver.slots = nullptr;
    driver.slotCount = 0;
    PKCS11_CTX_unload(driver.ctx);
    PKCS11_CTX_free(driver.ctx);
    driver.ctx = nullptr;
}

void Drivers::release()
{
    if (!loaded)
        return;
    for (auto &driver : contexts)
        releaseDriverContext(*driver);
    contexts.clear();
    loaded = false;
}

PKCS11_CTX *createDriverContext(const std::string &path)
{
    PKCS11_CTX *ctx = PKCS11_CTX_new();
    if (!ctx) {
        KSTV_LOG(LOG_ERROR, "libP11 : Unable to create pkcs11 context\n");
        return nullptr;
    }
    if (PKCS11_CTX_load(ctx, path.c_str()) != 0) {
        KSTV_LOG(LOG_ERROR, "libP11 : Unable to load %s to pkcs11 context\n", path.c_str());
        PKCS11_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

// A direct view of one driver through its own function list, for the slot
// and mechanism queries libp11 does not offer. The module is the instance
// libp11 already initialised; loading it again only adds a reference.
class Pkcs11Module
{
public:
    ~Pkcs11Module() { release(); }

    void load(const std::string &path)
    {
        loaded = false;
        slotIds.clear();
        currentSlot = -1;
        module = platform_library_open(path.c_str());
        if (!module) {
            KSTV_LOG(LOG_ERROR, "PKCS11 : Unable to load %s\n", path.c_str());
            return;
        }
        auto getFunctionList = reinterpret_cast<CK_C_GetFunctionList>(
            platform_library_symbol(module, "C_GetFunctionList"));
        if (!getFunctionList) {
            KSTV_LOG(LOG_ERROR, "PKCS11 : Unable to get C_GetFunctionList() address\n");
            return;
        }
        if (getFunctionList(&functions) != CKR_OK || !functions) {
            functions = nullptr;
            KSTV_LOG(LOG_ERROR, "PKCS11 : Unable to get functions list\n");
            return;
        }
        loaded = true;
    }

    int enumerateSlots()
    {
        slotInfos.clear();
        slotIds.clear();
        if (!functions) {
            KSTV_LOG(LOG_WARNING, "PKCS11 : functionsList is NULL\n");
            return 1;
        }
        CK_ULONG count = 0;
        CK_RV rv = functions->C_GetSlotList(CK_TRUE, nullptr, &count);
        if (rv != CKR_OK) {
            KSTV_LOG(LOG_ERROR, "PKCS11 : C_GetTokenList failed : %s\n", ckrName(rv));
            return 1;
        }
        if (count == 0)
            return 1;
        slotIds.resize(count);
        rv = functions->C_GetSlotList(CK_TRUE, slotIds.data(), &count);
        if (rv != CKR_OK) {
            KSTV_LOG(LOG_ERROR, "PKCS11 : C_GetSlotsList failed : %s\n", ckrName(rv));
            slotIds.clear();
            return 1;
        }
        slotIds.resize(count);
        listed = true;
        for (CK_SLOT_ID id : slotIds) {
            auto info = std::make_shared<CK_SLOT_INFO>();
            rv = functions->C_GetSlotInfo(id, info.get());
            if (rv != CKR_OK) {
                KSTV_LOG(LOG_ERROR, "PKCS11 : C_GetSlotInfo failed : %s\n", ckrName(rv));
                info.reset();
            }
            slotInfos.push_back(info);
        }
        return 0;
    }

    int selectSlotByDescription(const std::string &text)
    {
        currentSlot = -1;
        if (!listed) {
            KSTV_LOG(LOG_WARNING, "SLots isn't enumerated\n");
            return 1;
        }
        for (size_t i = 0; i < slotInfos.size(); ++i) {
            const auto &info = slotInfos[i];
            if (!info || text.size() > sizeof info->slotDescription)
                continue;
            if (std::memcmp(info->slotDescription, text.data(), text.size()) == 0) {
                currentSlot = int(i);
                return 0;
            }
        }
        return 1;
    }

    /** The slot of the PKCS#11 slot id; 0 found, 1 not. */
    int selectSlotById(CK_SLOT_ID id)
    {
        currentSlot = -1;
        for (size_t i = 0; i < slotIds.size(); ++i) {
            if (slotIds[i] == id && slotInfos[i]) {
                currentSlot = int(i);
                return 0;
            }
        }
        return 1;
    }

    int checkMechanisms()
    {
        if (currentSlot < 0) {
            KSTV_LOG(LOG_WARNING, "Current slot is't set\n");
            return 3;
        }
        CK_ULONG count = 0;
        const CK_RV rv = functions->C_GetMechanismList(slotIds[size_t(currentSlot)], nullptr, &count);
        if (rv != CKR_OK) {
            KSTV_LOG(LOG_ERROR, "PKCS11 : C_GetMechanismList failed : %s\n", ckrName(rv));
            return 1;
        }
        return count == 0 ? 2 : 0;
    }

    void release()
    {
        slotIds.clear();
        if (module) {
            platform_library_close(module);
            module = nullptr;
        }
        slotInfos.clear();
        listed = false;
    }

    bool loaded = false;

private:
    platform_library *module = nullptr;
    CK_FUNCTION_LIST_PTR functions = nullptr;
    std::vector<CK_SLOT_ID> slotIds;
    bool listed = false;
    int currentSlot = -1;
    std::vector<std::shared_ptr<CK_SLOT_INFO>> slotInfos;
};

} // namespace

void wipe(std::string &secret)
{
    if (!secret.empty())
        OPENSSL_cleanse(&secret[0], secret.size());
    secret.clear();
}

void setDriverCandidates(const std::vector<std::string> &paths) { candidates() = paths; }
std::vector<std::string> driverCandidates() { return candidates(); }

std::vector<std::string> defaultDriverCandidates()
{
    std::vector<std::string> list;
    if (const char *env = std::getenv("KSTV_PKCS11_MODULES")) {
        std::string all(env);
        size_t start = 0;
        while (start <= all.size()) {
            const size_t end = all.find(':', start);
            const std::string part = all.substr(start, end == std::string::npos ? std::string::npos : end - start);
            if (!part.empty())
                list.push_back(part);
            if (end == std::string::npos)
                break;
            start = end + 1;
        }
        return list;
    }
    return {"/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so", "/usr/lib/softhsm/libsofthsm2.so"};
}

std::vector<std::string> discoveredDriverPaths() { return registry().paths; }

int discoverDrivers()
{
    Drivers &r = registry();
    r.paths.clear();
    for (const std::string &path : candidates()) {
        if (::access(path.c_str(), R_OK) == 0)
            r.paths.push_back(path);
    }
    if (r.paths.empty()) {
        KSTV_LOG(LOG_WARNING, "No smartcard drivers found\n");
        return NoDrivers;
    }
    KSTV_LOG(LOG_DEBUG, "Found drivers for smartcards : \n");
    for (const std::string &path : r.paths)
        KSTV_LOG(LOG_DEBUG, "%s \n", path.c_str());
    return Success;
}

int loadDrivers()
{
    Drivers &r = registry();
    if (r.loaded)
        return Success;
    for (const std::string &path : r.paths) {
        if (PKCS11_CTX *ctx = createDriverContext(path)) {
            auto driver = std::make_unique<DriverContext>();
            driver->ctx = ctx;
            driver->path = path;
            r.contexts.push_back(std::move(driver));
        }
    }
    if (r.contexts.empty())
        return NoDrivers;
    r.loaded = true;
    return Success;
}

void releaseDrivers() { registry().release(); }
bool driversLoaded() { return registry().loaded; }

std::vector<DriverContext *> loadedDrivers()
{
    std::vector<DriverContext *> out;
    for (auto &d : registry().contexts)
        out.push_back(d.get());
    return out;
}

bool DriverContext::enumerateSlots()
{
    if (slots)
        PKCS11_release_all_slots(ctx, slots, slotCount);
    slots = nullptr;
    slotCount = 0;
    if (PKCS11_enumerate_slots(ctx, &slots, &slotCount) != 0) {
        slots = nullptr;
        slotCount = 0;
        KSTV_LOG(LOG_ERROR, "libP11 : Unable to enumerate slots for driver %s\n",
                 ctx->manufacturer ? ctx->manufacturer : "");
        return false;
    }
    return true;
}

std::vector<Token> enumerateDriverTokens(DriverContext &driver)
{
    std::vector<Token> out;
    if (!driver.enumerateSlots())
        return out;
    Pkcs11Module module;
    module.load(driver.path);
    if (!module.loaded)
        return out;
    module.enumerateSlots();
    PKCS11_SLOT *slot = nullptr;
    while ((slot = PKCS11_find_next_token(driver.ctx, driver.slots, driver.slotCount, slot)) != nullptr) {
        if (!slot->token || !slot->token->initialized)
            continue;
        Token token;
        token.slotDescription = slot->description ? slot->description : "";
        token.d = std::make_shared<Token_p>();
        token.d->slot = slot;
        token.d->driver = &driver;
        // Slots may share a description (two tokens of one kind in two
        // readers): the slot id tells them apart, the description is the
        // fallback for a driver whose ids do not match.
        if (module.selectSlotById(PKCS11_get_slotid_from_slot(slot)) != 0)
            module.selectSlotByDescription(token.slotDescription);
        const int mechanisms = module.checkMechanisms();
        if (mechanisms == 0)
            token.hasMechanisms = true;
        else if (mechanisms == 2)
            KSTV_LOG(LOG_WARNING, "OpenSSL : Token \"%s\" don't support any cryptographic mechanisms\n",
                     token.slotDescription.c_str());
        out.push_back(token);
    }
    module.release();
    return out;
}

Token_p::~Token_p() { wipe(userPin); }

void Token_p::setPin(const std::string &pin)
{
    wipe(userPin);
    userPin = pin;
}

int pkcs11EnumerateCertificates(Token_p *t, int &count)
{
    count = 0;
    if (!t) {
        KSTV_LOG(LOG_WARNING, "libP11 : Unable to get certificates, current smartcard not set\n");
        return Failed;
    }
    t->certs = nullptr;
    t->certCount = 0;
    t->currentCert = nullptr;
    if (!t->slot || !t->slot->token) {
        KSTV_LOG(LOG_ERROR, "libP11 : No valid smartcard found\n");
        return NothingThere;
    }
    PKCS11_CERT *certs = nullptr;
    unsigned n = 0;
    if (PKCS11_enumerate_certs(t->slot->token, &certs, &n) != 0) {
        KSTV_LOG(LOG_ERROR, "libP11 : Unable to enumerate certs on token\n");
        return Failed;
    }
    if (n == 0) {
        KSTV_LOG(LOG_ERROR, "libP11 : No certs found on token\n");
        return NoCertificates;
    }
    t->certs = certs;
    t->certCount = n;
    count = int(n);
    return Success;
}

int pkcs11SetCertNumber(Token_p *t, size_t index)
{
    if (!t) {
        KSTV_LOG(LOG_WARNING, "libP11 : Unable to set certificate number, current smartcard not set\n");
        return Failed;
    }
    if (index < t->certCount) {
        t->currentCert = &t->certs[index];
        return Success;
    }
    KSTV_LOG(LOG_ERROR, "Certificate number is too big, found only %u certificates on token\n", t->certCount);
    t->currentCert = nullptr;
    return Failed;
}

int pkcs11SetUserPin(Token_p *t, const std::string &pin)
{
    if (!t) {
        KSTV_LOG(LOG_WARNING, "libP11 : Unable to set user pin, current smartcard not set\n");
        return Failed;
    }
    t->setPin(pin);
    return Success;
}

namespace {

// libp11 drops the token's object lists whenever the login state changes
// (login and logout), and with them the certificates listed before. The
// selection is remembered by id (or index) before such a call and found again
// in a fresh list afterwards, never through the old pointers.
struct CertSelection {
    std::string id;
    size_t index = size_t(-1);
};

CertSelection forgetCertificates(Token_p *t)
{
    CertSelection s;
    if (t->currentCert) {
        s.index = size_t(t->currentCert - t->certs);
        if (t->currentCert->id)
            s.id.assign(reinterpret_cast<const char *>(t->currentCert->id), t->currentCert->id_len);
    }
    t->certs = nullptr;
    t->certCount = 0;
    t->currentCert = nullptr;
    return s;
}

void restoreCertificates(Token_p *t, const CertSelection &s)
{
    if (s.index == size_t(-1) || !t->slot->token)
        return;
    if (PKCS11_enumerate_certs(t->slot->token, &t->certs, &t->certCount) != 0) {
        t->certs = nullptr;
        t->certCount = 0;
        return;
    }
    for (unsigned i = 0; i < t->certCount && !t->currentCert; ++i) {
        const PKCS11_CERT &c = t->certs[i];
        if (!s.id.empty() && c.id && c.id_len == s.id.size() && std::memcmp(c.id, s.id.data(), c.id_len) == 0)
            t->currentCert = &t->certs[i];
    }
    if (!t->currentCert && s.id.empty() && s.index < t->certCount)
        t->currentCert = &t->certs[s.index];
}

} // namespace

// The PKCS#11 return value libp11 left in this thread's OpenSSL error queue
// for the call that just failed (CKR_OK when there is none); empties the queue.
unsigned long lastCkrReason()
{
    unsigned long reason = CKR_OK;
    const int library = ERR_get_CKR_code();
    while (const unsigned long e = ERR_get_error()) {
        if (ERR_GET_LIB(e) == library)
            reason = ERR_GET_REASON(e);
    }
    return reason;
}

int pkcs11Login(Token_p *t)
{
    if (!t || !t->slot)
        return NotLoggedIn;
    const CertSelection selection = forgetCertificates(t);
    if (t->loggedIn) {
        if (PKCS11_logout(t->slot) != 0) {
            KSTV_LOG(LOG_ERROR, "libP11 : Unable to logout from smartcard\n");
            t->loggedIn = false;
            restoreCertificates(t, selection);
            return Failed;
        }
    }
    t->loggedIn = false;
    ERR_clear_error();
    const int loginResult = PKCS11_login(t->slot, 0, t->userPin.c_str());
    const unsigned long reason = loginResult == 0 ? CKR_OK : lastCkrReason();
    restoreCertificates(t, selection);
    if (loginResult == 0) {
        t->loggedIn = true;
        return Success;
    }
    KSTV_LOG(LOG_ERROR, "libP11 : Unable to login to smartcard with user pin\n");
    // A locked PIN is not a wrong one: typing it again cannot help.
    if (reason == CKR_PIN_LOCKED) {
        KSTV_LOG(LOG_ERROR, "libP11 : User pin of the smartcard is locked : %s\n", ckrName(reason));
        return Failed;
    }
    return WrongPin;
}

std::string pkcs11TokenDescription(const Token_p *t)
{
    if (t && t->loggedIn && t->slot && t->slot->description)
        return t->slot->description;
    return std::string();
}

std::string pkcs11TokenSerial(const Token_p *t)
{
    if (t && t->loggedIn && t->slot && t->slot->token && t->slot->token->serialnr)
        return t->slot->token->serialnr;
    return std::string();
}

int pkcs11CertificateDer(Token_p *t, std::vector<unsigned char> &der)
{
    der.clear();
    if (!t) {
        KSTV_LOG(LOG_WARNING, "libP11 : Unable to get certificate, current smartcard not set\n");
        return Failed;
    }
    if (!t->currentCert) {
        KSTV_LOG(LOG_ERROR, "Certificate number is not set\n");
        return Failed;
    }
    if (!t->currentCert->x509) {
        KSTV_LOG(LOG_ERROR, "OpenSSL : Certificate hasn't x509 valid tree\n");
        return Failed;
    }
    unsigned char *buffer = nullptr;
    const int length = i2d_X509(t->currentCert->x509, &buffer);
    if (length <= 0 || !buffer) {
        KSTV_LOG(LOG_ERROR, "OpenSSL : Unable to convert certificate object to DER tree\n");
        return Failed;
    }
    der.assign(buffer, buffer + length);
    OPENSSL_free(buffer);
    return Success;
}

std::string pkcs11DriverPath(const Token_p *t)
{
    if (t && t->driver)
        return t->driver->path;
    KSTV_LOG(LOG_ERROR, "Token-lib : Current token unavailable or broken, return empty driver path\n");
    return std::string();
}

std::string userNameFromAltName(X509 *cert)
{
    if (!cert) {
        KSTV_LOG(LOG_WARNING, "OpenSSL : X509 certificate object is null\n");
        return std::string();
    }
    auto *names = static_cast<GENERAL_NAMES *>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    if (!names) {
        KSTV_LOG(LOG_WARNING, "OpenSSL : X509 certificate didn't contains valid %s structure\n", "subjectAltName");
        return std::string();
    }
    std::string upn, email;
    ASN1_OBJECT *upnOid = OBJ_txt2obj("1.3.6.1.4.1.311.20.2.3", 1);
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME *name = sk_GENERAL_NAME_value(names, i);
        if (name->type == GEN_EMAIL && name->d.rfc822Name) {
            email.assign(reinterpret_cast<const char *>(ASN1_STRING_get0_data(name->d.rfc822Name)),
                         size_t(ASN1_STRING_length(name->d.rfc822Name)));
        } else if (name->type == GEN_OTHERNAME && upnOid && name->d.otherName &&
                   OBJ_cmp(name->d.otherName->type_id, upnOid) == 0 && name->d.otherName->value) {
            const ASN1_TYPE *value = name->d.otherName->value;
            switch (value->type) {
            case V_ASN1_UTF8STRING:
            case V_ASN1_PRINTABLESTRING:
            case V_ASN1_T61STRING:
            case V_ASN1_IA5STRING:
            case V_ASN1_UNIVERSALSTRING:
            case V_ASN1_BMPSTRING: {
                unsigned char *utf8 = nullptr;
                const int length = ASN1_STRING_to_UTF8(&utf8, value->value.asn1_string);
                if (length >= 0 && utf8)
                    upn.assign(reinterpret_cast<const char *>(utf8), size_t(length));
                OPENSSL_free(utf8);
                break;
            }
            default:
                break;
            }
        }
    }
    ASN1_OBJECT_free(upnOid);
    GENERAL_NAMES_free(names);
    if (!upn.empty())
        return upn;
    if (!email.empty())
        return email;
    KSTV_LOG(LOG_ERROR, "OpenSSL : X509 certificate didn't contains valid userPrincipalName or email\n");
    return std::string();
}

std::string subjectText(X509_NAME *name)
{
    if (!name)
        return std::string();
    BIO *bio = BIO_new(BIO_s_mem());
    if (!bio) {
        KSTV_LOG(LOG_ERROR, "OpenSSL : error creation IO object\n");
        return std::string();
    }
    X509_NAME_print_ex(bio, name, 0, 0x1130313UL);
    std::string text(size_t(BIO_number_written(bio)), '\0');
    const int got = text.empty() ? 0 : BIO_read(bio, &text[0], int(text.size()));
    text.resize(got > 0 ? size_t(got) : 0);
    BIO_free(bio);
    return text;
}

std::string commonNameFromSubject(const std::string &subject)
{
    const size_t at = subject.find("CN=");
    if (at == std::string::npos)
        return std::string();
    std::string rest = subject.substr(at + 3);
    const size_t end = rest.find("; ");
    return end == std::string::npos ? rest : rest.substr(0, end);
}

std::string displayName(X509 *cert)
{
    std::string name = userNameFromAltName(cert);
    if (name.empty() && cert)
        name = commonNameFromSubject(subjectText(X509_get_subject_name(cert)));
    return name;
}

int pkcs11CertificateUserNames(Token_p *t, std::vector<std::string> &names)
{
    if (!t) {
        KSTV_LOG(LOG_WARNING, "libP11 : Unable to get certificates, current smartcard not set\n");
        return Failed;
    }
    if (t->certCount == 0) {
        int count = 0;
        const int rc = pkcs11EnumerateCertificates(t, count);
        if (rc != Success)
            return rc;
    }
    for (unsigned i = 0; i < t->certCount; ++i) {
        X509 *cert = t->certs[i].x509;
        std::string name = userNameFromAltName(cert);
        if (name.empty()) {
            KSTV_LOG(LOG_WARNING,
                     "OpenSSL : can't read full user name for certificate number [%d], CommonName will be used\n",
                     int(i));
            X509_NAME *subject = cert ? X509_get_subject_name(cert) : nullptr;
            if (!subject)
                KSTV_LOG(LOG_ERROR, "OpenSSL : Get X509_NAME of certificate number [%d] failed\n", int(i));
            const std::string text = subjectText(subject);
            if (text.empty())
                KSTV_LOG(LOG_ERROR, "Get subject string of certificate number [%d] failed\n", int(i));
            name = commonNameFromSubject(text);
        }
        names.push_back(name);
    }
    return Success;
}

int signPkinitCms(X509 *cert, EVP_PKEY *key, const char *label, const unsigned char *data, unsigned size,
                  std::vector<unsigned char> &out)
{
    out.clear();
    const unsigned flags = CMS_BINARY | CMS_PARTIAL;
    BIO *input = BIO_new(BIO_s_mem());
    if (!input) {
        KSTV_LOG(LOG_ERROR, "OpenSSL : Unable to create IO object for unsigned data\n");
        return Failed;
    }
    const int written = (data && size > 0) ? BIO_write(input, data, int(size)) : 0;
    if (written <= 0) {
        KSTV_LOG(LOG_ERROR, "OpenSSL : BIO_write return error code %d\n", written);
        BIO_free(input);
        return Failed;
    }
    CMS_ContentInfo *cms = CMS_sign(nullptr, nullptr, nullptr, input, flags);
    if (!cms) {
        KSTV_LOG(LOG_ERROR, "OpenSSL : Unable to start signing data\n");
        BIO_free(input);
        return Failed;
    }
    int rc = Failed;
    ASN1_OBJECT *contentType = nullptr;
    BIO *output = nullptr;
    do {
        if (!CMS_add1_signer(cms, cert, key, EVP_sha1(), flags)) {
            KSTV_LOG(LOG_ERROR, "OpenSSL : Unable to sign data with certificate : %s\n", label ? label : "");
            break;
        }
        contentType = OBJ_txt2obj("1.3.6.1.5.2.3.1", 1);
        if (!contentType) {
            KSTV_LOG(LOG_ERROR, "OpenSSL : Unable to convert pkinit OID to ASN1 object\n");
            break;
        }
        if (CMS_set1_eContentType(cms, contentType) != 1) {
            KSTV_LOG(LOG_ERROR, "OpenSSL : Unable to set pkinit OID content type to CMS package\n");
            break;
        }
        if (CMS_final(cms, input, nullptr, flags) != 1) {
            KSTV_LOG(LOG_ERROR, "OpenSSL : Unable to finalize signing data process\n");
            break;
        }
        output = BIO_new(BIO_s_mem());
        if (!output) {
            KSTV_LOG(LOG_ERROR, "OpenSSL : Unable to create IO object for unsigned data\n");
            break;
        }
        if (i2d_CMS_bio(output, cms) != 1) {
            KSTV_LOG(LOG_ERROR, "OpenSSL : Unable to write signed data to IO object\n");
            break;
        }
        const unsigned long total = BIO_number_written(output);
        out.resize(total);
        const int got = total ? BIO_read(output, out.data(), int(total)) : 0;
        if (got < 0 || static_cast<unsigned long>(got) != total) {
            KSTV_LOG(LOG_ERROR, "OpenSSL : Read signed data from IO object failed. Read %d of %lu bytes\n", got, total);
            out.clear();
            break;
        }
        rc = Success;
    } while (false);
    ASN1_OBJECT_free(contentType);
    BIO_free(output);
    BIO_free(input);
    CMS_ContentInfo_free(cms);
    return rc;
}

int pkcs11SignPkinitData(Token_p *t, const unsigned char *data, unsigned size, std::vector<unsigned char> &out)
{
    if (!t || !t->loggedIn)
        return NotLoggedIn;
    out.clear();
    if (!t->currentCert) {
        KSTV_LOG(LOG_ERROR, "Certificate number is not set\n");
        return Failed;
    }
    const char *label = t->currentCert->label ? t->currentCert->label : "";
    PKCS11_KEY *key = PKCS11_find_key(t->currentCert);
    EVP_PKEY *pkey = key ? PKCS11_get_private_key(key) : nullptr;
    if (!pkey) {
        KSTV_LOG(LOG_ERROR, "OpenSSL : Unable to get private key for certificate : %s\n", label);
        return Failed;
    }
    const int rc = signPkinitCms(t->currentCert->x509, pkey, label, data, size, out);
    EVP_PKEY_free(pkey);
    return rc;
}

const char *ckrName(unsigned long rv)
{
    switch (rv) {
#define CKR(name) \
    case name:    \
        return #name;
        CKR(CKR_OK) CKR(CKR_CANCEL) CKR(CKR_HOST_MEMORY) CKR(CKR_SLOT_ID_INVALID) CKR(CKR_GENERAL_ERROR)
        CKR(CKR_FUNCTION_FAILED) CKR(CKR_ARGUMENTS_BAD) CKR(CKR_NO_EVENT) CKR(CKR_NEED_TO_CREATE_THREADS)
        CKR(CKR_CANT_LOCK) CKR(CKR_ATTRIBUTE_READ_ONLY) CKR(CKR_ATTRIBUTE_SENSITIVE) CKR(CKR_ATTRIBUTE_TYPE_INVALID)
        CKR(CKR_ATTRIBUTE_VALUE_INVALID) CKR(CKR_DATA_INVALID) CKR(CKR_DATA_LEN_RANGE) CKR(CKR_DEVICE_ERROR)
        CKR(CKR_DEVICE_MEMORY) CKR(CKR_DEVICE_REMOVED) CKR(CKR_ENCRYPTED_DATA_INVALID)
        CKR(CKR_ENCRYPTED_DATA_LEN_RANGE) CKR(CKR_FUNCTION_CANCELED) CKR(CKR_FUNCTION_NOT_PARALLEL)
        CKR(CKR_FUNCTION_NOT_SUPPORTED) CKR(CKR_KEY_HANDLE_INVALID) CKR(CKR_KEY_SIZE_RANGE)
        CKR(CKR_KEY_TYPE_INCONSISTENT) CKR(CKR_KEY_NOT_NEEDED) CKR(CKR_KEY_CHANGED) CKR(CKR_KEY_NEEDED)
        CKR(CKR_KEY_INDIGESTIBLE) CKR(CKR_KEY_FUNCTION_NOT_PERMITTED) CKR(CKR_KEY_NOT_WRAPPABLE)
        CKR(CKR_KEY_UNEXTRACTABLE) CKR(CKR_MECHANISM_INVALID) CKR(CKR_MECHANISM_PARAM_INVALID)
        CKR(CKR_OBJECT_HANDLE_INVALID) CKR(CKR_OPERATION_ACTIVE) CKR(CKR_OPERATION_NOT_INITIALIZED)
        CKR(CKR_PIN_INCORRECT) CKR(CKR_PIN_INVALID) CKR(CKR_PIN_LEN_RANGE) CKR(CKR_PIN_EXPIRED) CKR(CKR_PIN_LOCKED)
        CKR(CKR_SESSION_CLOSED) CKR(CKR_SESSION_COUNT) CKR(CKR_SESSION_HANDLE_INVALID)
        CKR(CKR_SESSION_PARALLEL_NOT_SUPPORTED) CKR(CKR_SESSION_READ_ONLY) CKR(CKR_SESSION_EXISTS)
        CKR(CKR_SESSION_READ_ONLY_EXISTS) CKR(CKR_SESSION_READ_WRITE_SO_EXISTS) CKR(CKR_SIGNATURE_INVALID)
        CKR(CKR_SIGNATURE_LEN_RANGE) CKR(CKR_TEMPLATE_INCOMPLETE) CKR(CKR_TEMPLATE_INCONSISTENT)
        CKR(CKR_TOKEN_NOT_PRESENT) CKR(CKR_TOKEN_NOT_RECOGNIZED) CKR(CKR_TOKEN_WRITE_PROTECTED)
        CKR(CKR_UNWRAPPING_KEY_HANDLE_INVALID) CKR(CKR_UNWRAPPING_KEY_SIZE_RANGE)
        CKR(CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT) CKR(CKR_USER_ALREADY_LOGGED_IN) CKR(CKR_USER_NOT_LOGGED_IN)
        CKR(CKR_USER_PIN_NOT_INITIALIZED) CKR(CKR_USER_TYPE_INVALID) CKR(CKR_USER_ANOTHER_ALREADY_LOGGED_IN)
        CKR(CKR_USER_TOO_MANY_TYPES) CKR(CKR_WRAPPED_KEY_INVALID) CKR(CKR_WRAPPED_KEY_LEN_RANGE)
        CKR(CKR_WRAPPING_KEY_HANDLE_INVALID) CKR(CKR_WRAPPING_KEY_SIZE_RANGE) CKR(CKR_WRAPPING_KEY_TYPE_INCONSISTENT)
        CKR(CKR_RANDOM_SEED_NOT_SUPPORTED) CKR(CKR_RANDOM_NO_RNG) CKR(CKR_DOMAIN_PARAMS_INVALID)
        CKR(CKR_BUFFER_TOO_SMALL) CKR(CKR_SAVED_STATE_INVALID) CKR(CKR_INFORMATION_SENSITIVE)
        CKR(CKR_STATE_UNSAVEABLE) CKR(CKR_CRYPTOKI_NOT_INITIALIZED) CKR(CKR_CRYPTOKI_ALREADY_INITIALIZED)
        CKR(CKR_MUTEX_BAD) CKR(CKR_MUTEX_NOT_LOCKED)
#undef CKR
    default:
        return "Unknown error";
    }
}

} // namespace TokenUtil
