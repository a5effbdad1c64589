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
    <message>
        <source>Home drive redirected</source>
        <translation>Домашняя папка перенаправлена</translation>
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
<context>
    <name>UsbDeviceWidget</name>
    <message>
        <source>USB Redirection</source>
        <translation>Перенаправление USB</translation>
    </message>
    <message>
        <source>Autoconnect</source>
        <translation>Автоподключение</translation>
    </message>
    <message>
        <source>Select</source>
        <translation>Выбор</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Отмена</translation>
    </message>
    <message>
        <source>Restricted by policy</source>
        <translation>Ограничено политикой</translation>
    </message>
    <message>
        <source>Not supported</source>
        <translation>Не поддерживается</translation>
    </message>
</context>
<context>
    <name>QSpicePcscWidget</name>
    <message>
        <source>Smartcards</source>
        <translation>Смарткарты</translation>
    </message>
    <message>
        <source>Select</source>
        <translation>Выбор</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Отмена</translation>
    </message>
</context>
<context>
    <name>QSpiceUsbDeviceManager</name>
    <message>
        <source>USB device connect to guest </source>
        <translation>USB-устройство подключается к гостевой системе </translation>
    </message>
    <message>
        <source>USB device connect to guest already </source>
        <translation>USB-устройство уже подключено к гостевой системе </translation>
    </message>
    <message>
        <source>USB device disconnect from guest </source>
        <translation>USB-устройство отключается от гостевой системы </translation>
    </message>
    <message>
        <source>USB device disconnect from guest already </source>
        <translation>USB-устройство уже отключено от гостевой системы </translation>
    </message>
    <message>
        <source>Usb connection impossible.</source>
        <translation>Подключение USB невозможно.</translation>
    </message>
    <message>
        <source>The allowed number of redirected devices has been exceeded.
The maximum number of redirected devices is %1.</source>
        <translation>Превышено допустимое число перенаправляемых устройств.
Наибольшее число перенаправляемых устройств: %1.</translation>
    </message>
</context>
<context>
    <name>RDPUsbDeviceManager</name>
    <message>
        <source>USB redirection</source>
        <translation>Перенаправление USB</translation>
    </message>
    <message>
        <source>USB devices redirection requires reconnection.
To apply changes you need to reconnect.</source>
        <translation>Перенаправление USB-устройств требует переподключения.
Чтобы применить изменения, переподключитесь.</translation>
    </message>
    <message>
        <source>Reconnect</source>
        <translation>Переподключиться</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Отмена</translation>
    </message>
</context>
</TS>
