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
    <name>ViewerActions</name>
    <message>
        <source>Reconnect to VW</source>
        <translation>Переподключиться к ВРМ</translation>
    </message>
    <message>
        <source>Send VW to sleep</source>
        <translation>Перевести ВРМ в спящий режим</translation>
    </message>
    <message>
        <source>Reboot to VW</source>
        <translation>Перезагрузить ВРМ</translation>
    </message>
    <message>
        <source>Shutdown VW</source>
        <translation>Выключить ВРМ</translation>
    </message>
    <message>
        <source>Download VW image for local usage</source>
        <translation>Загрузить образ ВРМ для локального использования</translation>
    </message>
    <message>
        <source>Show statistics of VW work...</source>
        <translation>Показать статистику работы ВРМ...</translation>
    </message>
    <message>
        <source>Monitors</source>
        <translation>Мониторы</translation>
    </message>
    <message>
        <source>USB redirection...</source>
        <translation>Перенаправление USB...</translation>
    </message>
    <message>
        <source>Smart card...</source>
        <translation>Смарт-карта...</translation>
    </message>
    <message>
        <source>Tokens...</source>
        <translation>Токены...</translation>
    </message>
    <message>
        <source>WEB camera</source>
        <translation>Веб-камера</translation>
    </message>
    <message>
        <source>Scanners...</source>
        <translation>Сканеры...</translation>
    </message>
    <message>
        <source>VR helments...</source>
        <translation>VR-шлемы...</translation>
    </message>
    <message>
        <source>Smartcards</source>
        <translation>Смарт-карты</translation>
    </message>
    <message>
        <source>Microphone</source>
        <translation>Микрофон</translation>
    </message>
    <message>
        <source>Transfer file to VW...</source>
        <translation>Передать файл на ВРМ...</translation>
    </message>
    <message>
        <source>Transfer file from VW...</source>
        <translation>Передать файл с ВРМ...</translation>
    </message>
    <message>
        <source>Clipboard</source>
        <translation>Буфер обмена</translation>
    </message>
    <message>
        <source>Settings exchange buffer</source>
        <translation>Настройки буфера обмена</translation>
    </message>
    <message>
        <source>Folder redirection</source>
        <translation>Перенаправление папки</translation>
    </message>
    <message>
        <source>Printers redirection</source>
        <translation>Перенаправление принтеров</translation>
    </message>
    <message>
        <source>Statistics...</source>
        <translation>Статистика...</translation>
    </message>
    <message>
        <source>Speed...</source>
        <translation>Скорость...</translation>
    </message>
    <message>
        <source>Print Screen</source>
        <translation>Print Screen</translation>
    </message>
    <message>
        <source>Full screen</source>
        <translation>Полноэкранный режим</translation>
    </message>
    <message>
        <source>Exit full screen</source>
        <translation>Выйти из полноэкранного режима</translation>
    </message>
    <message>
        <source>Smooth display mode</source>
        <translation>Сглаживание изображения</translation>
    </message>
    <message>
        <source>Disconnect</source>
        <translation>Отключиться</translation>
    </message>
    <message>
        <source>Session statistics...</source>
        <translation>Статистика сеанса...</translation>
    </message>
    <message>
        <source>Channel status...</source>
        <translation>Состояние каналов...</translation>
    </message>
    <message>
        <source>Support</source>
        <translation>Поддержка</translation>
    </message>
    <message>
        <source>Channel not available</source>
        <translation>Канал недоступен</translation>
    </message>
    <message>
        <source>Restricted by policy</source>
        <translation>Запрещено политикой</translation>
    </message>
</context>
<context>
    <name>ViewerApplication</name>
    <message>
        <source>Fullscreen mode</source>
        <translation>Полноэкранный режим</translation>
    </message>
    <message>
        <source>No one window doesn`t switch to fullscreen mode.
Perhaps this is due to the incorrect setting of monitors mapping.
Open &quot;Monitors&quot; window to check it?</source>
        <translation>Ни одно окно не перешло в полноэкранный режим.
Возможно, неверно задано сопоставление мониторов.
Открыть окно «Мониторы» для проверки?</translation>
    </message>
</context>
</TS>
