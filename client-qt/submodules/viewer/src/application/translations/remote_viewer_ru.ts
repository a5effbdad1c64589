<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ru_RU">
<context>
    <name>RedirectionSettings</name>
    <message>
        <source>Unable to redirect %1 %2 - it&apos;s not available.</source>
        <translation>Невозможно перенаправить %1 %2 - ресурс недоступен.</translation>
    </message>
    <message>
        <source>Drive</source>
        <translation>папку</translation>
    </message>
    <message>
        <source>Smart card</source>
        <translation>смарт карту</translation>
    </message>
</context>
<context>
    <name>ViewerApplication</name>
    <message>
        <source>Kestravon Viewer must be initiated by the Kestravon Client.</source>
        <translation>Kestravon Viewer должен запускаться из Kestravon Client.</translation>
    </message>
    <message>
        <source>Unsupported protocol.</source>
        <translation>Неподдерживаемый протокол.</translation>
    </message>
    <message>
        <source>The session could not be restarted: %1</source>
        <translation>Не удалось перезапустить сеанс: %1</translation>
    </message>
    <message>
        <source>Kestravon Viewer</source>
        <translation>Kestravon Viewer</translation>
    </message>
    <message>
        <source>Initialization error.</source>
        <translation>Ошибка инициализации.</translation>
    </message>
    <message>
        <source>Error starting tunnel to gateway!</source>
        <translation>Ошибка запуска туннеля к шлюзу!</translation>
    </message>
    <message>
        <source>Connection error: server unavailable </source>
        <translation>Ошибка подключения: сервер недоступен </translation>
    </message>
    <message>
        <source>Confirmation</source>
        <translation>Подтверждение</translation>
    </message>
    <message>
        <source>Do you really want to exit?</source>
        <translation>Вы действительно хотите выйти?</translation>
    </message>
</context>
<context>
    <name>GetURLDialog</name>
    <message>
        <source>Get URL</source>
        <translation>Введите URL</translation>
    </message>
    <message>
        <source>Connect</source>
        <translation>Подключиться</translation>
    </message>
    <message>
        <source>Info</source>
        <translation>Справка</translation>
    </message>
    <message>
        <source>URL schema</source>
        <translation>Схема URL</translation>
    </message>
    <message>
        <source>spice://[username:password@]HOST:PORT/[?title=Workstation-01&amp;key=value]</source>
        <translation>spice://[имя:пароль@]ХОСТ:ПОРТ/[?title=Workstation-01&amp;key=value]</translation>
    </message>
</context>
<context>
    <name>URLMenu</name>
    <message>
        <source>delete URL from list</source>
        <translation>удалить URL из списка</translation>
    </message>
    <message>
        <source>clear URL list</source>
        <translation>очистить список URL</translation>
    </message>
</context>
</TS>
