// Virtual smart cards behind the token library: PC/SC readers (pcsclite)
// whose names begin with a virtual-card prefix. The card in such a reader is
// reached through a PKCS#11 module (OpenSC by default) whose slot carries the
// reader's name: its certificates, the PIN check on its key and the CMS
// signature (SHA-1, content type id-pkinit-authData) made with OpenSSL.
#ifndef KSTV_TOKENLIB_VSCMANAGER_H
#define KSTV_TOKENLIB_VSCMANAGER_H

#include <memory>
#include <string>
#include <vector>

namespace TokenUtil {

struct VscToken {
    std::wstring readerName;
    std::wstring deviceName;  ///< the reader's name: Linux has no separate device name
};

struct VscCard;

class VscManager
{
public:
    VscManager();
    ~VscManager();
    VscManager(const VscManager &) = delete;
    VscManager &operator=(const VscManager &) = delete;

    /** Reader-name prefixes of virtual cards (compared case-insensitively). */
    static void setReaderPrefixes(const std::vector<std::wstring> &prefixes);
    static std::vector<std::wstring> readerPrefixes();
    /** The PKCS#11 module that reaches the cards in those readers. */
    static void setCardModule(const std::string &path);
    static std::string cardModule();

    int enumerateTokens(unsigned &count);
    std::vector<std::wstring> getTokenNames() const;
    int setCurrentToken(size_t index);
    std::string getTokenDescription() const;
    std::string getDriverPath() const;
    std::string getTokenSerial() const;
    int enumerateCertificates(int &count);
    int getCertificateNames(std::vector<std::string> &names) const;
    int setCertNumber(size_t index);
    int getCert(std::vector<unsigned char> &der) const;
    int setUserPin(const std::string &pin);
    int tryToLogin();
    int signData(const unsigned char *data, int size, std::vector<unsigned char> &out);

    static bool isVirtualSmartCardReader(const std::wstring &readerName);
    static std::string toUtf8(const std::wstring &text);
    static std::wstring fromUtf8(const std::string &text);

    size_t currentToken() const { return m_currentToken; }
    size_t currentCert() const { return m_currentCert; }

private:
    void releaseCertificates();
    int openKey(bool sign, const unsigned char *data, int size, std::vector<unsigned char> *out);

    std::vector<VscToken> m_tokens;
    size_t m_currentToken = size_t(-1);
    std::vector<std::wstring> m_certificateNames;
    size_t m_currentCert = size_t(-1);
    std::unique_ptr<VscCard> m_card;  // the PKCS#11 view of the selected card
    std::string m_userPin;
};

} // namespace TokenUtil

#endif
