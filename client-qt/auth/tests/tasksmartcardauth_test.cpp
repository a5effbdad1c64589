// The smart-card sign-in against SoftHSM2 tokens made for the run and the
// broker emulator's PKINIT operations, which verify the signature they get;
// the smart-card dialog is a scripted user behind the AuthUi seam.
#include "auth/backgroundcall.h"
#include "auth/tasksmartcardauth.h"
#include "tasks/taskrequestpkinitfinalize.h"
#include "signintesting_support.h"
#include "softhsm_fixture.h"

#include <tokenlib/tokenlib.h>
#include <tokenlib/vscmanager.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QQueue>
#include <QTimer>

#include <cstdlib>

using namespace signintesting;
using namespace softhsmfixture;
using Reply = BrokerEmulator::Reply;

namespace {

const char kLoginPath[] = "/pkinit/login";
const char kFinalizePath[] = "/pkinit/finalize";
const QByteArray kDataToSign = "AuthPack for alice: nonce 0x5eed";

/** A user at the smart-card dialog: browses the tokens until one lists @p wanted, then types the next PIN. */
class ScriptedCard : public SmartcardUi
{
public:
    QString wanted = QStringLiteral("alice@KSTV.TEST");
    QQueue<QString> pins;
    bool cancelOnPinPage = false;
    bool stayOnInsertPage = false;  // the test presses OK itself
    QStringList pages;
    QStringList tokens;
    QList<QStringList> users;
    QStringList errors;
    int current = -1;
    int typed = 0;

    void setServerName(const QString &) override {}
    void showInsertTokenPage() override
    {
        pages << QStringLiteral("insert");
        if (!stayOnInsertPage)
            QTimer::singleShot(0, this, [this] { emit rejected(); });
    }
    void showPinPage() override
    {
        pages << QStringLiteral("pin");
        if (cancelOnPinPage)
            QTimer::singleShot(0, this, [this] { emit rejected(); });
    }
    void setTokens(const QStringList &names) override
    {
        tokens = names;
        current = 0;
        emit smartcardChanged(0);
    }
    void setUsers(const QStringList &names) override
    {
        users << names;
        if (cancelOnPinPage)
            return;
        if (names.contains(wanted)) {
            QTimer::singleShot(0, this, [this] { typePin(); });
        } else if (current + 1 < tokens.size()) {
            QTimer::singleShot(0, this, [this] { emit smartcardChanged(++current); });
        }
    }
    void setInputEnabled(bool) override {}
    void setErrorText(const TranslatableText &text) override
    {
        errors << text.untranslated();
        // A token that cannot be used: the user picks the next one.
        if (text.untranslated().startsWith(QLatin1String("This smart card can not be used")) &&
            current + 1 < tokens.size() && !cancelOnPinPage)
            QTimer::singleShot(0, this, [this] { emit smartcardChanged(++current); });
    }

    void typePin()
    {
        if (pins.isEmpty() || users.isEmpty())
            return;
        ++typed;
        emit userPin(pins.dequeue(), users.last().indexOf(wanted));
    }
};

class CardUi : public ScriptedUi
{
public:
    QPointer<ScriptedCard> card;
    std::function<void(ScriptedCard *)> prepare;

    SmartcardUi *createSmartcardDialog() override
    {
        card = new ScriptedCard();
        if (prepare)
            prepare(card);
        return card;
    }
    QObject *showMessage(const AuthMessage &message, std::function<void(int)> done) override
    {
        QObject *box = ScriptedUi::showMessage(message, done);
        // After "Retry" on the PIN message the user types again.
        if (message.text.untranslated() == QLatin1String("Wrong PIN.") && card)
            QTimer::singleShot(0, card, [c = card] { c->typePin(); });
        return box;
    }
};

class SmartcardSignIn : public ::testing::Test
{
protected:
    void SetUp() override
    {
        taskrequesttesting::app();
        taskrequesttesting::LogFile::instance().mark();
        ASSERT_TRUE(tokens().ok()) << tokens().error();
        TokenUtil::setDriverCandidates({kSoftHsm});
        TokenUtil::VscManager::setReaderPrefixes({});  // only the SoftHSM2 tokens
        ASSERT_TRUE(emu().reset());
        AuthUi::setInstance(&ui);
        emu().route("PATCH", kLoginPath)
            .reply(200, QJsonObject{{"data_to_sign", QString::fromLatin1(kDataToSign.toBase64())},
                                    {"kdc_req", "kdc-req-1"}});
        finalizeReplies({finalizeReply()});
    }
    void TearDown() override { AuthUi::setInstance(nullptr); }

    BrokerEmulator &emu() { return broker(); }
    static QJsonObject finalizeReply()
    {
        return QJsonObject{{"pkinit_check", QJsonObject{{"data_to_sign", QString::fromLatin1(kDataToSign.toBase64())}}},
                           {"json", QJsonObject{{"response", "kdc-response-1"}}}};
    }
    void finalizeReplies(const QJsonArray &replies)
    {
        ASSERT_TRUE(emu().script(QJsonObject{
            {"routes", QJsonArray{QJsonObject{{"method", "PATCH"}, {"path", kFinalizePath}, {"replies", replies}}}}}));
    }
    TaskSmartcardAuth::Params params()
    {
        ServerAuth auth;
        auth.authMeta.pkinit_support = QStringLiteral("true");
        auth.authMeta.pkinit_login = emu().url(kLoginPath).toString();
        auth.authMeta.pkinit_finalize = emu().url(kFinalizePath).toString();
        return {emu().baseUrl(), auth};
    }
    QString log() const { return taskrequesttesting::LogFile::instance().text(); }

    CardUi ui;
};

} // namespace

TEST_F(SmartcardSignIn, WrongPinThenRightPinSignsInThroughTheBroker)
{
    ui.prepare = [](ScriptedCard *c) { c->pins << "000000" << kPin; };
    ui.messageAnswers << AuthMessage::Retry;
    TaskSmartcardAuth task(params());
    ASSERT_EQ(runTask(task), Task::Success) << log().toStdString();
    ASSERT_TRUE(ui.card);
    EXPECT_EQ(ui.card->pages, QStringList{"pin"}) << "tokens are present: no insert-token page";
    EXPECT_EQ(ui.card->tokens.size(), 3);
    EXPECT_EQ(ui.card->typed, 2);
    ASSERT_EQ(ui.messages.size(), 1);
    EXPECT_EQ(ui.messages.first().text.untranslated(), "Wrong PIN.");
    EXPECT_EQ(ui.messages.first().buttons, (QList<int>{AuthMessage::Retry, AuthMessage::Cancel}));
    EXPECT_TRUE(ui.messages.first().title.untranslated().startsWith("Connecting to "));

    EXPECT_EQ(task.userName(), "alice@KSTV.TEST");
    EXPECT_EQ(task.pkinitResponse(), "kdc-response-1");
    EXPECT_EQ(task.driverPath(), kSoftHsm);
    EXPECT_EQ(task.pin(), kPin);
    EXPECT_FALSE(task.smartcardName().isEmpty());
    EXPECT_FALSE(task.isResultIncomplete());

    const auto logins = emu().requests("PATCH", kLoginPath);
    ASSERT_EQ(logins.size(), 1) << "one login request after the retried PIN";
    const QJsonObject body = logins.first().json().object();
    EXPECT_EQ(body.value("username").toString(), "alice@KSTV.TEST");
    EXPECT_EQ(QByteArray::fromBase64(body.value("certificate").toString().toLatin1()).toStdString(),
              testkit::readFile(tokens().certDer("01")));
    const auto finals = emu().requests("PATCH", kFinalizePath);
    ASSERT_EQ(finals.size(), 1);
    EXPECT_TRUE(finals.first().pkinitVerified) << finals.first().pkinitError.toStdString();
    EXPECT_EQ(finals.first().json().object().value("kdc_req_body").toString(), "kdc-req-1");
    EXPECT_TRUE(log().contains("Wrong PIN"));
    EXPECT_FALSE(log().contains(QString::fromLatin1(kPin)));
    EXPECT_FALSE(log().contains("000000"));
}

TEST_F(SmartcardSignIn, FailedFinalizeIsRetriedWithAFreshSignature)
{
    ui.prepare = [](ScriptedCard *c) { c->pins << kPin; };
    finalizeReplies({QJsonObject{{"status", 500}, {"json", QJsonObject{{"result", "error"}, {"error", "KDC down"}}}},
                     finalizeReply()});
    ui.messageAnswers << AuthMessage::Retry;
    TaskSmartcardAuth task(params());
    ASSERT_EQ(runTask(task), Task::Success) << log().toStdString();
    ASSERT_EQ(ui.messages.size(), 1);
    EXPECT_EQ(ui.messages.first().buttons, (QList<int>{AuthMessage::Retry, AuthMessage::Cancel}));
    const auto finals = emu().requests("PATCH", kFinalizePath);
    ASSERT_EQ(finals.size(), 2);
    EXPECT_TRUE(finals.last().pkinitVerified) << finals.last().pkinitError.toStdString();
    EXPECT_EQ(emu().requests("PATCH", kLoginPath).size(), 1);
}

TEST_F(SmartcardSignIn, EndsWithoutSuccess)
{
    struct Case {
        const char *name;
        std::function<void(ScriptedCard *)> prepare;
        QList<int> answers;
        QJsonObject loginReply;
        int result;
        int loginRequests;
    };
    const QJsonObject noData{{"data_to_sign", ""}, {"kdc_req", "k"}};
    const Case cases[] = {
        {"cancel on the PIN page", [](ScriptedCard *c) { c->cancelOnPinPage = true; }, {}, {}, 101, 0},
        {"wrong PIN then cancel", [](ScriptedCard *c) { c->pins << "111111"; }, {AuthMessage::Cancel}, {}, 101, 0},
        {"login reply without data, then cancel", [](ScriptedCard *c) { c->pins << kPin; }, {AuthMessage::Cancel},
         noData, 101, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        emu().clearRequests();
        ui.messages.clear();
        ui.messageAnswers.clear();
        for (int a : c.answers)
            ui.messageAnswers << a;
        ui.prepare = c.prepare;
        if (!c.loginReply.isEmpty())
            emu().route("PATCH", kLoginPath).reply(200, c.loginReply);
        TaskSmartcardAuth task(params());
        EXPECT_EQ(runTask(task), c.result);
        EXPECT_TRUE(task.isResultIncomplete());
        EXPECT_EQ(emu().requests("PATCH", kLoginPath).size(), c.loginRequests);
        EXPECT_TRUE(emu().requests("PATCH", kFinalizePath).isEmpty());
        if (!c.loginReply.isEmpty()) {
            ASSERT_EQ(ui.messages.size(), 1);
            EXPECT_EQ(ui.messages.first().text.untranslated(), "Data parsing error.");
        }
    }
}

TEST_F(SmartcardSignIn, NoTokenShowsTheInsertPageAndCancels)
{
    TokenUtil::setDriverCandidates({});
    TaskSmartcardAuth task(params());
    EXPECT_EQ(runTask(task), 101);
    ASSERT_TRUE(ui.card);
    EXPECT_EQ(ui.card->pages, QStringList{"insert"});
    EXPECT_TRUE(log().contains("Attempt to find any smartcard in system failed"));
    EXPECT_TRUE(emu().requests().isEmpty());
}

TEST_F(SmartcardSignIn, BrokerRefusesASignatureThatDoesNotVerify)
{
    const QString tampered = QString::fromLatin1(QByteArray("not a CMS structure").toBase64());
    TaskRequestPkinitFinalize request({emu().url(kFinalizePath).toString(), tampered, "kdc-req-1"});
    EXPECT_TRUE(Task::isFailure(runTask(request)));
    const auto finals = emu().requests("PATCH", kFinalizePath);
    ASSERT_EQ(finals.size(), 1);
    EXPECT_FALSE(finals.first().pkinitVerified);
    EXPECT_FALSE(finals.first().pkinitError.isEmpty());
}

// The tokens through a PKCS#11 module of the tests in front of SoftHSM2
// (submodules/token-lib/tests/p11shim): a device that does not answer until
// the test lets it, tokens without mechanisms, slots that all carry one name.
namespace {

class Shim
{
public:
    Shim()
    {
        set("KSTV_P11SHIM_MODULE", kSoftHsm);
        TokenUtil::setDriverCandidates({KSTV_P11SHIM});
    }
    ~Shim()
    {
        for (const std::string &name : m_names)
            unsetenv(name.c_str());
    }
    void set(const std::string &name, const std::string &value)
    {
        setenv(name.c_str(), value.c_str(), 1);
        m_names.push_back(name);
    }
    /** The device's calls of @p kinds wait until open() (see p11shim.c). */
    void gate(const std::string &kinds)
    {
        set("KSTV_P11SHIM_GATE", m_dir.file("gate"));
        set("KSTV_P11SHIM_GATE_ON", kinds);
    }
    bool waiting() const { return testkit::fileExists(m_dir.file("gate.waiting")); }
    bool passed() const { return testkit::fileExists(m_dir.file("gate.passed")); }
    void open() { testkit::writeFile(m_dir.file("gate"), ""); }

private:
    testkit::TempDir m_dir{"kstv-p11shim"};
    std::vector<std::string> m_names;
};

/** Runs the event loop until @p condition holds (30 s at most). */
bool processUntil(const std::function<bool()> &condition)
{
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > 30000)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

/** Lets every token call still running end and delivers what it reports. */
void drainTokenThread()
{
    BackgroundCall::tokenPool()->waitForDone(60000);
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents();
}

} // namespace

TEST_F(SmartcardSignIn, ASlowCardNeverHoldsTheWindowAndCancelDoesNotWaitForIt)
{
    enum class End { TaskCancelled, DialogCancelled, CardAnswers };
    struct Case {
        const char *name;
        const char *waitsOn;  // the device calls that do not answer
        End end;
        QStringList pages;    // the dialog pages shown by the end
    };
    const Case cases[] = {
        {"listing the tokens, the sign-in cancelled", "slots", End::TaskCancelled, {}},
        {"reading a token's certificates, Cancel in the dialog", "objects", End::DialogCancelled, {"pin"}},
        {"checking the PIN, Cancel in the dialog", "login", End::DialogCancelled, {"pin"}},
        {"checking the PIN, the card answers late", "login", End::CardAnswers, {"pin"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        emu().clearRequests();
        ui.messages.clear();
        Shim shim;
        shim.gate(c.waitsOn);
        ui.prepare = [](ScriptedCard *card) { card->pins << kPin; };
        auto task = std::make_unique<TaskSmartcardAuth>(params());
        task->setFlag(Task::DeleteOnFinish, false);
        QSignalSpy finished(task.get(), &Task::finished);
        ASSERT_TRUE(task->execute());

        // The card does not answer; the event loop goes on all the same.
        ASSERT_TRUE(processUntil([&] { return shim.waiting(); })) << "the card was never asked";
        bool ticked = false;
        QTimer::singleShot(0, [&ticked] { ticked = true; });
        ASSERT_TRUE(processUntil([&] { return ticked; }));
        EXPECT_FALSE(shim.passed()) << "the event loop ran only after the card answered";
        EXPECT_TRUE(finished.isEmpty());

        switch (c.end) {
        case End::TaskCancelled:
            task->terminate(TaskSmartcardAuth::Cancelled);
            break;
        case End::DialogCancelled:
            ASSERT_TRUE(ui.card);
            emit ui.card->rejected();
            break;
        case End::CardAnswers:
            shim.open();
            ASSERT_TRUE(finished.wait(30000));
            EXPECT_EQ(finished.first().at(0).toInt(), Task::Success) << log().toStdString();
            EXPECT_EQ(task->userName(), "alice@KSTV.TEST");
            EXPECT_EQ(emu().requests("PATCH", kFinalizePath).size(), 1);
            break;
        }
        if (c.end != End::CardAnswers) {
            ASSERT_TRUE(processUntil([&] { return !finished.isEmpty(); }));
            EXPECT_EQ(finished.first().at(0).toInt(), TaskSmartcardAuth::Cancelled);
            EXPECT_FALSE(shim.passed()) << "the cancel waited for the card";
            shim.open();
        }
        // What the card reports after the end changes nothing.
        drainTokenThread();
        ASSERT_TRUE(shim.passed());
        EXPECT_EQ(finished.size(), 1);
        if (ui.card) {
            EXPECT_EQ(ui.card->pages, c.pages);
        }
        if (c.end != End::CardAnswers) {
            EXPECT_TRUE(emu().requests().isEmpty());
            EXPECT_TRUE(ui.messages.isEmpty());
        }
        task.reset();
        drainTokenThread();
        EXPECT_EQ(TokenUtil::tokenLibInstances(), 0) << "the token library goes with the task";
    }
}

TEST_F(SmartcardSignIn, TokensThatAllCarryOneName)
{
    struct Case {
        const char *name;
        const char *withoutMechanisms;
        int result;
        const char *message;  // the fatal message; empty: none
        const char *logged;
    };
    const Case cases[] = {
        {"none usable", "Card A,Twin", Task::Failure,
         "This smart card can not be used for remote access. \nPlease try another one.",
         "Current smartcard is unsupported"},
        {"usable ones hold no certificate", "Card A", Task::Failure, "Failed to load certificates.\n",
         "No certificates on smartcard found"},
        {"only Card A usable: the user passes over the others", "Twin", Task::Success, "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        emu().clearRequests();
        ui.messages.clear();
        Shim shim;
        shim.set("KSTV_P11SHIM_SLOT_NAME", "Card A,Twin=Reader of the test");
        shim.set("KSTV_P11SHIM_NOMECH", c.withoutMechanisms);
        ui.prepare = [](ScriptedCard *card) { card->pins << kPin; };
        TaskSmartcardAuth task(params());
        EXPECT_EQ(runTask(task), c.result) << log().toStdString();
        EXPECT_TRUE(log().contains(QString::fromLatin1(c.logged)));
        ASSERT_TRUE(ui.card);
        if (*c.message) {
            ASSERT_EQ(ui.messages.size(), 1);
            EXPECT_EQ(ui.messages.first().text.untranslated(), c.message);
            EXPECT_EQ(ui.messages.first().buttons, QList<int>{AuthMessage::Close});
            EXPECT_TRUE(ui.card->pages.isEmpty()) << "no PIN page";
            EXPECT_TRUE(emu().requests().isEmpty());
            continue;
        }
        // The pre-check passed on Card A; every token shows under the one name, and
        // each unusable one the user came past said so and took no PIN.
        EXPECT_EQ(ui.card->tokens, (QStringList{"Reader of the test", "Reader of the test", "Reader of the test"}));
        EXPECT_EQ(ui.card->typed, 1);
        EXPECT_EQ(ui.card->errors.count("This smart card can not be used for remote access. \nPlease try another one."),
                  ui.card->current);
        EXPECT_TRUE(emu().requests("PATCH", kFinalizePath).first().pkinitVerified);
    }
}

TEST_F(SmartcardSignIn, OkBeforeTheCardIsInsertedKeepsTheInsertPage)
{
    Shim shim;
    shim.set("KSTV_P11SHIM_ABSENT", "Card A,Twin");
    ui.prepare = [](ScriptedCard *card) {
        card->stayOnInsertPage = true;
        card->pins << kPin;
    };
    auto task = std::make_unique<TaskSmartcardAuth>(params());
    task->setFlag(Task::DeleteOnFinish, false);
    QSignalSpy finished(task.get(), &Task::finished);
    ASSERT_TRUE(task->execute());
    ASSERT_TRUE(processUntil([&] { return ui.card && ui.card->pages == QStringList{"insert"}; }));
    const QString notFound = QStringLiteral("Attempt to find any smartcard in system failed");
    EXPECT_EQ(log().count(notFound), 1);

    // OK with no card in the reader: said again, the page stays.
    emit ui.card->tokenPluggedIn();
    ASSERT_TRUE(processUntil([&] { return log().count(notFound) == 2; }));
    drainTokenThread();
    EXPECT_EQ(ui.card->pages, QStringList{"insert"});
    EXPECT_TRUE(finished.isEmpty());

    // The card goes in; the next OK leads to the PIN page and on to the broker.
    unsetenv("KSTV_P11SHIM_ABSENT");
    emit ui.card->tokenPluggedIn();
    ASSERT_TRUE(finished.wait(30000));
    EXPECT_EQ(finished.first().at(0).toInt(), Task::Success) << log().toStdString();
    EXPECT_EQ(ui.card->pages, (QStringList{"insert", "pin"}));
    EXPECT_EQ(emu().requests("PATCH", kFinalizePath).size(), 1);
    EXPECT_EQ(log().count(notFound), 2);
}
