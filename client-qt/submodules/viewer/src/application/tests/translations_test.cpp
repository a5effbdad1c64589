// The viewer's Russian catalogue as the program loads it: the SPICE
// library's file-transfer and agent errors come out translated, with the
// library's numbers and sizes filled in.
#include "gerrortranslator.h"

#include <QCoreApplication>
#include <QTranslator>

#include <glib.h>

#include <gtest/gtest.h>

TEST(ViewerCatalogue, LibraryErrorsAreTranslated)
{
    QTranslator translator;
    ASSERT_TRUE(translator.load(QStringLiteral("remote_viewer_ru"), QStringLiteral(":/localizations")));
    ASSERT_TRUE(QCoreApplication::installTranslator(&translator));
    const struct
    {
        const char *message;
        const char *expected;
    } cases[] = {
        {"Agent connection closed", "Соединение с агентом закрыто"},
        {"The agent is not connected", "Агент не подключён"},
        {"The file transfer is disabled", "Передача файлов отключена"},
        {"User's session is locked and cannot transfer files, unlock it and try again.",
         "Сеанс пользователя заблокирован, передача файлов невозможна. Разблокируйте сеанс и повторите попытку."},
        {"Transferring 3 files: 2 succeed, 0 cancelled, 1 failed",
         "Передача файлов (3): успешно 2, отменено 0, с ошибкой 1"},
        {"File transfer failed due to lack of free space on remote machine (1.2 GB free, 3 GB to transfer)",
         "Передача файла не удалась: на удалённой машине недостаточно места (свободно 1.2 GB, требуется 3 GB)"},
        {"unhandled status type: 42", "необработанный тип состояния: 42"},
    };
    for (const auto &c : cases) {
        GError *error = g_error_new_literal(g_quark_from_static_string("spice-client-error"), 0, c.message);
        EXPECT_EQ(GErrorTranslator::translate(error).toStdString(), c.expected) << c.message;
        g_error_free(error);
    }
    // The wrapper's frame around the translated text.
    EXPECT_EQ(QCoreApplication::translate("QSpiceMainChannel", "File copy error: %1")
                  .arg(GErrorTranslator::translate(QStringLiteral("The agent is not connected")))
                  .toStdString(),
              "Ошибка копирования файла: Агент не подключён");
    QCoreApplication::removeTranslator(&translator);
}

TEST(ViewerCatalogue, ClipboardDownloadTextsAreTranslated)
{
    QTranslator translator;
    ASSERT_TRUE(translator.load(QStringLiteral("remote_viewer_ru"), QStringLiteral(":/localizations")));
    ASSERT_TRUE(QCoreApplication::installTranslator(&translator));
    const struct
    {
        const char *context;
        const char *source;
        const char *expected;
    } cases[] = {
        {"ViewerApplication", "Choose directory to copy file(s) from guest clipboard",
         "Выберите папку для копирования файлов из буфера обмена гостя"},
        {"ViewerApplication", "Copying file(s) ...", "Копирование файлов ..."},
        {"ClipboardFileLoader", "File %1 already exist", "Файл %1 уже существует"},
        {"ClipboardFileLoader", "Download directory doesn't exist", "Папка для загрузки не существует"},
        {"Clipboard", "cliprdr does not support files over %1 bytes", "cliprdr не поддерживает файлы больше %1 байт"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(QCoreApplication::translate(c.context, c.source).toStdString(), c.expected) << c.source;
    QCoreApplication::removeTranslator(&translator);
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
