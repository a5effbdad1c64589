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
    <name>PrettyToolbar</name>
    <message>
        <source>Pin</source>
        <translation>Закрепить</translation>
    </message>
    <message>
        <source>Info</source>
        <translation>Информация</translation>
    </message>
    <message>
        <source>Devices</source>
        <translation>Устройства</translation>
    </message>
    <message>
        <source>Data</source>
        <translation>Данные</translation>
    </message>
    <message>
        <source>Keyboard</source>
        <translation>Клавиатура</translation>
    </message>
    <message>
        <source>Settings</source>
        <translation>Настройки</translation>
    </message>
    <message>
        <source>Minimize</source>
        <translation>Свернуть</translation>
    </message>
    <message>
        <source>Windowed</source>
        <translation>В окне</translation>
    </message>
    <message>
        <source>Fullscreen</source>
        <translation>Во весь экран</translation>
    </message>
    <message>
        <source>Disconnect</source>
        <translation>Отключиться</translation>
    </message>
    <message>
        <source>VW identifier: hostname</source>
        <translation>Идентификатор ВР: hostname</translation>
    </message>
    <message>
        <source>VW identifier: %1</source>
        <translation>Идентификатор ВР: %1</translation>
    </message>
    <message>
        <source>USB devices</source>
        <translation>USB-устройства</translation>
    </message>
    <message>
        <source>Transferring files to a session</source>
        <translation>Передача файлов в сеанс</translation>
    </message>
    <message>
        <source>Transferring files from a session</source>
        <translation>Передача файлов из сеанса</translation>
    </message>
    <message>
        <source>On-screen keyboard</source>
        <translation>Экранная клавиатура</translation>
    </message>
    <message>
        <source>Keyboard shortcuts</source>
        <translation>Сочетания клавиш</translation>
    </message>
    <message>
        <source>Compact mode</source>
        <translation>Компактный режим</translation>
    </message>
    <message>
        <source>Take a screenshot</source>
        <translation>Сделать снимок экрана</translation>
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
        <source>The connection to the gateway was lost and could not be restored. The session is closed.</source>
        <translation>Соединение со шлюзом потеряно и не может быть восстановлено. Сеанс закрыт.</translation>
    </message>
    <message>
        <source>The connection to the session was lost and reconnection is not allowed. The session is closed.</source>
        <translation>Соединение с сеансом потеряно, а повторное подключение не разрешено. Сеанс закрыт.</translation>
    </message>
    <message>
        <source>Connection error: server unavailable </source>
        <translation>Ошибка подключения: сервер недоступен </translation>
    </message>
    <message>
        <source>Connection error: </source>
        <translation>Ошибка подключения: </translation>
    </message>
    <message>
        <source>Confirmation</source>
        <translation>Подтверждение</translation>
    </message>
    <message>
        <source>Do you really want to exit?</source>
        <translation>Вы действительно хотите выйти?</translation>
    </message>
    <message>
        <source>Would you like to disconnect your remote session?</source>
        <translation>Отключиться от удалённого сеанса?</translation>
    </message>
    <message>
        <source>Yes</source>
        <translation>Да</translation>
    </message>
    <message>
        <source>No</source>
        <translation>Нет</translation>
    </message>
    <message>
        <source>The time differs greatly, should we fix it?</source>
        <translation>Время сильно расходится. Исправить?</translation>
    </message>
    <message>
        <source>Error #%1 occurred when setting up the system time</source>
        <translation>Ошибка №%1 при установке системного времени</translation>
    </message>
    <message>
        <source>Error #%1 occurred when setting up the time zone</source>
        <translation>Ошибка №%1 при установке часового пояса</translation>
    </message>
    <message>
        <source>Copy files to Guest</source>
        <translation>Копировать файлы в гостевую систему</translation>
    </message>
    <message>
        <source>Error while opening widget</source>
        <translation>Ошибка при открытии окна</translation>
    </message>
    <message>
        <source>Cups service is not running or is not working properly</source>
        <translation>Служба печати CUPS не запущена или работает неправильно</translation>
    </message>
    <message>
        <source>Smart Card Daemon is not running or is not working properly</source>
        <translation>Служба смарт-карт не запущена или работает неправильно</translation>
    </message>
    <message>
        <source>Video agent is not running or is not working properly</source>
        <translation>Видеоагент не запущен или работает неправильно</translation>
    </message>
    <message>
        <source>Some windows of the application are not shown: the windows already open take all the memory set aside for them. Close some of them and the others appear.</source>
        <translation>Некоторые окна приложения не показаны: уже открытые окна занимают всю отведённую для них память. Закройте некоторые из них, и остальные появятся.</translation>
    </message>
    <message>
        <source>Fullscreen mode</source>
        <translation>Полноэкранный режим</translation>
    </message>
    <message>
        <source>No one window doesn`t switch to fullscreen mode.
Perhaps this is due to the incorrect setting of monitors mapping.
Open "Monitors" window to check it?</source>
        <translation>Ни одно окно не перешло в полноэкранный режим.
Возможно, неверно задано сопоставление мониторов.
Открыть окно «Мониторы» для проверки?</translation>
    </message>
    <message>
        <source>Choose directory to copy file(s) from guest clipboard</source>
        <translation>Выберите папку для копирования файлов из буфера обмена гостя</translation>
    </message>
    <message>
        <source>Copying file(s) ...</source>
        <translation>Копирование файлов ...</translation>
    </message>
    <message>
        <source>Abort Copy</source>
        <translation>Прервать копирование</translation>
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
    <name>GErrorTranslator</name>
    <message>
        <source>Invalid filename of transferred file</source>
        <translation>Недопустимое имя передаваемого файла</translation>
    </message>
    <message>
        <source>The spice agent cancelled the file transfer</source>
        <translation>Агент SPICE отменил передачу файла</translation>
    </message>
    <message>
        <source>The spice agent reported an error during the file transfer</source>
        <translation>Агент SPICE сообщил об ошибке при передаче файла</translation>
    </message>
    <message>
        <source>File transfer failed due to lack of free space on remote machine</source>
        <translation>Передача файла не удалась: на удалённой машине недостаточно места</translation>
    </message>
    <message>
        <source>User&apos;s session is locked and cannot transfer files, unlock it and try again.</source>
        <translation>Сеанс пользователя заблокирован, передача файлов невозможна. Разблокируйте сеанс и повторите попытку.</translation>
    </message>
    <message>
        <source>Session agent not connected.</source>
        <translation>Агент сеанса не подключён.</translation>
    </message>
    <message>
        <source>Agent connection closed</source>
        <translation>Соединение с агентом закрыто</translation>
    </message>
    <message>
        <source>File transfer is disabled.</source>
        <translation>Передача файлов отключена.</translation>
    </message>
    <message>
        <source>The agent is not connected</source>
        <translation>Агент не подключён</translation>
    </message>
    <message>
        <source>The file transfer is disabled</source>
        <translation>Передача файлов отключена</translation>
    </message>
    <message>
        <source>Transferring %1 files: %2 succeed, %3 cancelled, %4 failed</source>
        <translation>Передача файлов (%1): успешно %2, отменено %3, с ошибкой %4</translation>
    </message>
    <message>
        <source>File transfer failed due to lack of free space on remote machine (%1 free, %2 to transfer)</source>
        <translation>Передача файла не удалась: на удалённой машине недостаточно места (свободно %1, требуется %2)</translation>
    </message>
    <message>
        <source>unhandled status type: %1</source>
        <translation>необработанный тип состояния: %1</translation>
    </message>
</context>
<context>
    <name>QSpiceChannel</name>
    <message>
        <source>server unavailable</source>
        <translation>сервер недоступен</translation>
    </message>
    <message>
        <source>TLS error</source>
        <translation>ошибка TLS</translation>
    </message>
    <message>
        <source>link error</source>
        <translation>ошибка установления связи</translation>
    </message>
    <message>
        <source>authentication error</source>
        <translation>ошибка аутентификации</translation>
    </message>
    <message>
        <source>input/output error</source>
        <translation>ошибка ввода-вывода</translation>
    </message>
</context>
<context>
    <name>QSpiceSession</name>
    <message>
        <source>Can&apos;t start authentication using Trusted Platform Module (TPM).</source>
        <translation>Не удаётся начать аутентификацию с помощью доверенного платформенного модуля (TPM).</translation>
    </message>
    <message>
        <source>Can&apos;t start authentication using Windows Credentials Provider.</source>
        <translation>Не удаётся начать аутентификацию с помощью поставщика учётных данных Windows.</translation>
    </message>
</context>
<context>
    <name>QSpiceMainChannel</name>
    <message>
        <source>File copy error: %1</source>
        <translation>Ошибка копирования файла: %1</translation>
    </message>
</context>
<context>
    <name>VmDisplayWidget</name>
    <message>
        <source>Display %1</source>
        <translation>Дисплей %1</translation>
    </message>
    <message>
        <source>Disable align</source>
        <translation>Отключить выравнивание</translation>
    </message>
    <message>
        <source>Disable position</source>
        <translation>Отключить позиционирование</translation>
    </message>
    <message>
        <source>Update</source>
        <translation>Обновить</translation>
    </message>
    <message>
        <source>Current monitors mapping</source>
        <translation>Текущее соответствие мониторов</translation>
    </message>
    <message>
        <source>New monitors mapping</source>
        <translation>Новое соответствие мониторов</translation>
    </message>
    <message>
        <source>Apply mapping</source>
        <translation>Применить соответствие</translation>
    </message>
    <message>
        <source>Monitors</source>
        <translation>Мониторы</translation>
    </message>
    <message>
        <source>Error</source>
        <translation>Ошибка</translation>
    </message>
    <message>
        <source>Enter correct value</source>
        <translation>Введите корректное значение</translation>
    </message>
</context>
<context>
    <name>DisplayItemWidget</name>
    <message>
        <source>width</source>
        <translation>ширина</translation>
    </message>
    <message>
        <source>height</source>
        <translation>высота</translation>
    </message>
    <message>
        <source>width: %1</source>
        <translation>ширина: %1</translation>
    </message>
    <message>
        <source>height: %1</source>
        <translation>высота: %1</translation>
    </message>
    <message>
        <source>Monitor %1</source>
        <translation>Монитор %1</translation>
    </message>
</context>
<context>
    <name>MonitorItemWidget</name>
    <message>
        <source>Primary</source>
        <translation>Основной</translation>
    </message>
    <message>
        <source>x: %1</source>
        <translation>x: %1</translation>
    </message>
    <message>
        <source>y: %1</source>
        <translation>y: %1</translation>
    </message>
    <message>
        <source>width: %1</source>
        <translation>ширина: %1</translation>
    </message>
    <message>
        <source>height: %1</source>
        <translation>высота: %1</translation>
    </message>
</context>
<context>
    <name>ScreenshotSaver</name>
    <message>
        <source>Save Image to</source>
        <translation>Сохранить изображение в</translation>
    </message>
</context>
<context>
    <name>RestartInProgressWidget</name>
    <message>
        <source>In progress</source>
        <translation>Выполняется</translation>
    </message>
    <message>
        <source>Restart session</source>
        <translation>Перезапуск сеанса</translation>
    </message>
</context>
<context>
    <name>VM_State_Widget</name>
    <message>
        <source>Main</source>
        <translation>Основной</translation>
    </message>
    <message>
        <source>Display</source>
        <translation>Дисплей</translation>
    </message>
    <message>
        <source>Inputs</source>
        <translation>Ввод</translation>
    </message>
    <message>
        <source>Cursor</source>
        <translation>Курсор</translation>
    </message>
    <message>
        <source>Playback</source>
        <translation>Воспроизведение</translation>
    </message>
    <message>
        <source>Record</source>
        <translation>Запись</translation>
    </message>
    <message>
        <source>Tunnel</source>
        <translation>Туннель</translation>
    </message>
    <message>
        <source>SmartCard</source>
        <translation>Смарт-карта</translation>
    </message>
    <message>
        <source>USB Redirect</source>
        <translation>Перенаправление USB</translation>
    </message>
    <message>
        <source>Web-cameras</source>
        <translation>Веб-камеры</translation>
    </message>
    <message>
        <source>Folders</source>
        <translation>Папки</translation>
    </message>
    <message>
        <source>Keyboard bytes out</source>
        <translation>Байт клавиатуры отправлено</translation>
    </message>
    <message>
        <source>Mouse bytes out</source>
        <translation>Байт мыши отправлено</translation>
    </message>
    <message>
        <source>Summary</source>
        <translation>Итого</translation>
    </message>
    <message>
        <source>Measured throughput</source>
        <translation>Измеренная пропускная способность</translation>
    </message>
    <message>
        <source>traffic</source>
        <translation>трафик</translation>
    </message>
    <message>
        <source>in</source>
        <translation>вх.</translation>
    </message>
    <message>
        <source>bps</source>
        <translation>бит/с</translation>
    </message>
    <message>
        <source>out</source>
        <translation>исх.</translation>
    </message>
    <message>
        <source>ms</source>
        <translation>мс</translation>
    </message>
    <message>
        <source>prot</source>
        <translation>прот.</translation>
    </message>
    <message>
        <source>ciph</source>
        <translation>шифр.</translation>
    </message>
    <message>
        <source>fer</source>
        <translation>fer</translation>
    </message>
    <message>
        <source>ON</source>
        <translation>ВКЛ</translation>
    </message>
    <message>
        <source>OFF</source>
        <translation>ВЫКЛ</translation>
    </message>
    <message>
        <source>Session statistics</source>
        <translation>Статистика сеанса</translation>
    </message>
    <message>
        <source>Channel status</source>
        <translation>Состояние каналов</translation>
    </message>
</context>
<context>
    <name>FileCopyProgress</name>
    <message>
        <source>Copying file(s) ...</source>
        <translation>Копирование файлов ...</translation>
    </message>
    <message>
        <source>Abort Copy</source>
        <translation>Прервать копирование</translation>
    </message>
    <message>
        <source>Kestravon Viewer</source>
        <translation>Kestravon Viewer</translation>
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
<context>
    <name>ViewerActions</name>
    <message>
        <source>WEB camera</source>
        <translation>Веб-камера</translation>
    </message>
    <message>
        <source>Printers redirection</source>
        <translation>Перенаправление принтеров</translation>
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
        <source>Channel not available</source>
        <translation>Канал недоступен</translation>
    </message>
    <message>
        <source>Webcams forwarding</source>
        <translation>Перенаправление веб-камер</translation>
    </message>
    <message>
        <source>Printers forwarding</source>
        <translation>Перенаправление принтеров</translation>
    </message>
    <message>
        <source>Smartcard forwarding</source>
        <translation>Перенаправление смарт-карт</translation>
    </message>
    <message>
        <source>Microphone forwarding</source>
        <translation>Перенаправление микрофона</translation>
    </message>
    <message>
        <source>Restricted by policy</source>
        <translation>Запрещено политикой</translation>
    </message>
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
        <source>Scanners...</source>
        <translation>Сканеры...</translation>
    </message>
    <message>
        <source>VR helments...</source>
        <translation>VR-шлемы...</translation>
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
</context>
<context>
    <name>ClipboardFileLoader</name>
    <message>
        <source>Download directory doesn&apos;t exist</source>
        <translation>Папка для загрузки не существует</translation>
    </message>
    <message>
        <source>Path doesn`t point to directory</source>
        <translation>Путь не указывает на папку</translation>
    </message>
    <message>
        <source>Download directory doesn&apos;t writable</source>
        <translation>Нет права записи в папку для загрузки</translation>
    </message>
    <message>
        <source>Can`t create directory %1</source>
        <translation>Не удалось создать папку %1</translation>
    </message>
    <message>
        <source>File %1 already exist</source>
        <translation>Файл %1 уже существует</translation>
    </message>
    <message>
        <source>Can`t open file: %1</source>
        <translation>Не удалось открыть файл: %1</translation>
    </message>
    <message>
        <source>Index out of range</source>
        <translation>Индекс вне диапазона</translation>
    </message>
    <message>
        <source>The file list holds a name outside the download directory</source>
        <translation>Список файлов содержит имя вне папки для загрузки</translation>
    </message>
    <message>
        <source>Can`t write file: %1</source>
        <translation>Не удалось записать файл: %1</translation>
    </message>
    <message>
        <source>The server did not send the file %1</source>
        <translation>Сервер не передал файл %1</translation>
    </message>
    <message>
        <source>Can`t rename file %1</source>
        <translation>Не удалось переименовать файл %1</translation>
    </message>
</context>
<context>
    <name>Clipboard</name>
    <message>
        <source>Unexpected FILECONTENTS_SIZE request: %1 bytes</source>
        <translation>Неожиданный запрос FILECONTENTS_SIZE: %1 байт</translation>
    </message>
    <message>
        <source>No file clipboard support annouonced!</source>
        <translation>Поддержка файлов в буфере обмена не объявлена!</translation>
    </message>
    <message>
        <source>Clipboard URL list doesn`t contain local files</source>
        <translation>Список адресов в буфере обмена не содержит локальных файлов</translation>
    </message>
    <message>
        <source>cliprdr does not support file names over %1 symbols</source>
        <translation>cliprdr не поддерживает имена файлов длиннее %1 символов</translation>
    </message>
    <message>
        <source>cliprdr does not support files over %1 bytes</source>
        <translation>cliprdr не поддерживает файлы больше %1 байт</translation>
    </message>
</context>
</TS>
