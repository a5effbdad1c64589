// Helper of the smart-card tests: an NSS certificate database with the
// three certificates of a software card, made for the run.
#ifndef SMARTCARD_SUPPORT_H
#define SMARTCARD_SUPPORT_H

#include <testkit/testkit.h>

#include <string>
#include <vector>

namespace smartcard_test {

// A folder holding an NSS database ("sql:" form) with three self-signed
// certificates and their RSA keys, made with OpenSSL and imported with
// pk12util. The folder and everything in it go with the object.
class SoftCardDb {
public:
    SoftCardDb();
    bool ok() const { return ok_; }
    const std::string &error() const { return error_; }
    // The database as the emulator's options name it: "sql:<folder>".
    std::string location() const { return "sql:" + dir_.file("nssdb"); }
    // The certificates' nicknames in the database, in order.
    const std::vector<std::string> &nicknames() const { return nicknames_; }
    // The DER bytes of certificate `index`.
    std::string certificateDer(int index) const;

private:
    testkit::TempDir dir_{"orva-softcard"};
    std::vector<std::string> nicknames_;
    bool ok_ = false;
    std::string error_;
};

// The ATR of the card in the software reader, powered on; empty without one.
std::string softwareAtr();

} // namespace smartcard_test

#endif
