// The token library: one object through which the smart-card sign-in lists
// the smart cards present, selects one, lists its certificates and the user
// names in them, logs in with a PIN, exports the selected certificate and
// signs PKINIT data with the certificate's key.
//
// Two kinds of token sit behind it: PKCS#11 tokens of the configured driver
// modules (loaded with libp11; the list of module paths is a setting, see
// setDriverCandidates) and virtual smart cards reached through VscManager.
// Results are small integer codes (ResultCode); every failure is logged once
// where it happens and nothing is ever shown to the user. PINs are wiped from
// memory when replaced or released and never logged.
//
// All objects live on one thread; the process-wide driver registry is not
// locked. The calls may wait on a device: callers keep them off a thread that
// must stay responsive.
#ifndef KSTV_TOKENLIB_TOKENLIB_H
#define KSTV_TOKENLIB_TOKENLIB_H

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace TokenUtil {

enum ResultCode {
    Success = 0,
    NoCertificateSelected = 1,  ///< virtual cards: no certificate selected
    NothingThere = 2,           ///< empty token list, slot missing, no reader / token selected
    Failed = 3,                 ///< index out of range, nothing selected, a driver or OpenSSL call failed
    NotLoggedIn = 5,            ///< login or signing without a selected token (signing: not logged in)
    NoCertificates = 6,         ///< no certificates on the token
    NoDrivers = 7,              ///< no driver loaded and no virtual smart card
    BadPin = 9,                 ///< virtual cards: PIN empty or not convertible
    WrongPin = 10,              ///< the token refused the PIN
    NoData = 11,                ///< virtual cards: nothing to sign
};

struct Token_p;

/** One entry of the token list; copies share `d`. */
struct Token {
    std::string slotDescription;   ///< PKCS#11 slot description; empty for a virtual smart card
    std::wstring vscName;          ///< device name of a virtual smart card
    bool hasMechanisms = false;    ///< the slot offers at least one mechanism (always for virtual cards)
    bool isMsTpmToken = false;     ///< a virtual smart card
    std::shared_ptr<Token_p> d;    ///< PKCS#11 state; null for a virtual smart card
};

/**
 * The PKCS#11 module paths that driver discovery tries, in order; each path
 * that can be read is loaded. Takes effect at the next discovery (when the
 * first TokenLib of the process is created).
 */
void setDriverCandidates(const std::vector<std::string> &paths);
std::vector<std::string> driverCandidates();
/**
 * The Debian defaults: OpenSC, then SoftHSM2. $KSTV_PKCS11_MODULES (paths
 * separated by ':') replaces them.
 */
std::vector<std::string> defaultDriverCandidates();

/** The driver paths found by the last discovery. */
std::vector<std::string> discoveredDriverPaths();
/** Number of live TokenLib objects. */
int tokenLibInstances();

class VscManager;

class TokenLib
{
public:
    TokenLib();
    ~TokenLib();
    TokenLib(const TokenLib &) = delete;
    TokenLib &operator=(const TokenLib &) = delete;

    int enumerateTokens(unsigned &count);
    std::vector<std::string> tokenNames() const;
    bool isTokenUsable(size_t index) const;
    int setCurrentToken(size_t index);
    int enumerateCertificates(int &count);
    int certificateUserNames(std::vector<std::string> &names);
    int setCertNumber(size_t index);
    int setUserPin(const std::string &pin);
    int login();
    std::string tokenDescription() const;
    int certificateDer(std::vector<unsigned char> &der);
    std::string driverPath() const;
    int signPkinitData(const unsigned char *data, unsigned size, std::vector<unsigned char> &signature);
    std::string tokenSerial() const;
    void clearTokens();

    size_t currentTokenIndex() const { return m_currentTokenIndex; }
    size_t pkcs11TokenCount() const { return m_pkcs11TokenCount; }
    const std::vector<Token> &tokens() const { return m_tokens; }
    bool isCurrentTokenVirtual() const;
    VscManager &vscManager() { return *m_vscManager; }

private:
    std::vector<Token> m_tokens;
    size_t m_pkcs11TokenCount = size_t(-1);
    size_t m_currentTokenIndex = size_t(-1);
    Token_p *m_currentToken = nullptr;
    std::unique_ptr<VscManager> m_vscManager;
};

/** Identifier text of a PKCS#11 return value ("Unknown error" for others). */
const char *ckrName(unsigned long rv);

} // namespace TokenUtil

#endif
