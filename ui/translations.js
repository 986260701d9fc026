// Polish, German and Turkish texts of the first-run page, keyed by the English source text
// in its normalised form. Like the sources, the values name the product "Mirevo"; the Turkish
// case suffixes after it follow that name ("Mirevo’ya").
export const TRANSLATIONS = {
  "Reapply workspace update": {
    pl: "Zastosuj ponownie aktualizację",
    de: "Update erneut anwenden",
    tr: "Güncellemeyi yeniden uygula",
  },
  "The desktop app and local workspaces update separately. Updating saves a backup, then restarts the workspace.": {
    pl: "Aplikacja komputerowa i lokalne przestrzenie robocze aktualizują się osobno. Aktualizacja najpierw zapisuje kopię zapasową, a potem ponownie uruchamia przestrzeń.",
    de: "Die Desktop-App und lokale Arbeitsbereiche werden getrennt aktualisiert. Beim Aktualisieren wird zuerst eine Sicherung gespeichert, dann startet der Arbeitsbereich neu.",
    tr: "Masaüstü uygulaması ve yerel çalışma alanları ayrı ayrı güncellenir. Güncelleme önce bir yedek kaydeder, ardından çalışma alanını yeniden başlatır.",
  },
  "Desktop app": {
    pl: "Aplikacja komputerowa",
    de: "Desktop-App",
    tr: "Masaüstü uygulaması",
  },
  "Update target": {
    pl: "Wersja docelowa",
    de: "Zielversion",
    tr: "Hedef sürüm",
  },
  "Workspace version unavailable; target": {
    pl: "Wersja workspace’u niedostępna; wersja docelowa",
    de: "Workspace-Version unbekannt; Zielversion",
    tr: "Çalışma alanı sürümü bilinmiyor; hedef",
  },
  "Update local workspace": {
    pl: "Zaktualizuj lokalną przestrzeń",
    de: "Lokalen Arbeitsbereich aktualisieren",
    tr: "Yerel çalışma alanını güncelle",
  },
  "Waiting for update confirmation…": {
    pl: "Czekam na potwierdzenie aktualizacji…",
    de: "Warten auf die Bestätigung des Updates…",
    tr: "Güncelleme onayı bekleniyor…",
  },
  "Workspace updated. Connect to continue.": {
    pl: "Przestrzeń zaktualizowana. Połącz się, aby kontynuować.",
    de: "Arbeitsbereich aktualisiert. Verbinden Sie sich, um fortzufahren.",
    tr: "Çalışma alanı güncellendi. Devam etmek için bağlanın.",
  },
  "Workspace update cancelled.": {
    pl: "Aktualizacja przestrzeni anulowana.",
    de: "Update des Arbeitsbereichs abgebrochen.",
    tr: "Çalışma alanı güncellemesi iptal edildi.",
  },
  "Workspace update failed. Resolve the error and retry.": {
    pl: "Aktualizacja przestrzeni nie powiodła się. Usuń błąd i spróbuj ponownie.",
    de: "Update des Arbeitsbereichs fehlgeschlagen. Beheben Sie den Fehler und versuchen Sie es erneut.",
    tr: "Çalışma alanı güncellenemedi. Hatayı giderip yeniden deneyin.",
  },
  "Downloading workspace images…": {
    pl: "Pobieram obrazy przestrzeni…",
    de: "Images des Arbeitsbereichs werden heruntergeladen…",
    tr: "Çalışma alanı imajları indiriliyor…",
  },
  "Backing up the database, files and keys…": {
    pl: "Tworzę kopię bazy danych, plików i kluczy…",
    de: "Datenbank, Dateien und Schlüssel werden gesichert…",
    tr: "Veritabanı, dosyalar ve anahtarlar yedekleniyor…",
  },
  "Restarting the workspace and checking health…": {
    pl: "Ponownie uruchamiam przestrzeń i sprawdzam jej stan…",
    de: "Arbeitsbereich wird neu gestartet und geprüft…",
    tr: "Çalışma alanı yeniden başlatılıyor ve durumu denetleniyor…",
  },
  "Welcome to Mirevo": {
    pl: "Witaj w Mirevo",
    de: "Willkommen bei Mirevo",
    tr: "Mirevo’ya hoş geldiniz",
  },
  "Your agents, a click away: on your desktop, in the menu bar, on a shortcut.": {
    pl: "Twoi agenci na jedno kliknięcie: na pulpicie, na pasku menu, pod skrótem klawiszowym.",
    de: "Ihre Agenten, nur einen Klick entfernt: auf dem Desktop, in der Menüleiste, per Tastenkürzel.",
    tr: "Ajanlarınız bir tık uzağınızda: masaüstünde, menü çubuğunda, bir kısayolla.",
  },
  "Get started": {
    pl: "Zaczynamy",
    de: "Erste Schritte",
    tr: "Başlayın",
  },
  "Make this computer ready": {
    pl: "Przygotuj ten komputer",
    de: "Diesen Computer vorbereiten",
    tr: "Bu bilgisayarı hazırlayın",
  },
  "Optional permissions for desktop features. You can skip them and enable them later in System Settings.": {
    pl: "Opcjonalne uprawnienia dla funkcji na komputerze. Możesz je pominąć i włączyć później w Ustawieniach systemowych.",
    de: "Optionale Berechtigungen für Desktop-Funktionen. Sie können sie überspringen und später in den Systemeinstellungen aktivieren.",
    tr: "Masaüstü özellikleri için isteğe bağlı izinler. Bunları atlayıp daha sonra Sistem Ayarları’ndan etkinleştirebilirsiniz.",
  },
  "Screen recording": {
    pl: "Nagrywanie ekranu",
    de: "Bildschirmaufnahme",
    tr: "Ekran kaydı",
  },
  "Attach a selected screenshot to a chat. Nothing is captured during setup.": {
    pl: "Dołącz wybrany zrzut ekranu do czatu. Podczas konfiguracji nic nie jest przechwytywane.",
    de: "Ein ausgewähltes Bildschirmfoto an einen Chat anhängen. Während der Einrichtung wird nichts aufgenommen.",
    tr: "Seçtiğiniz bir ekran görüntüsünü sohbete ekleyin. Kurulum sırasında hiçbir şey yakalanmaz.",
  },
  "Checking…": {
    pl: "Sprawdzam…",
    de: "Wird geprüft…",
    tr: "Denetleniyor…",
  },
  "Open settings": {
    pl: "Otwórz ustawienia",
    de: "Einstellungen öffnen",
    tr: "Ayarları açın",
  },
  "Accessibility": {
    pl: "Dostępność",
    de: "Bedienungshilfen",
    tr: "Erişilebilirlik",
  },
  "Use selected text in Quick Ask and let an approved agent control the mouse and keyboard.": {
    pl: "Używaj zaznaczonego tekstu w Szybkim pytaniu i pozwól zatwierdzonemu agentowi sterować myszą i klawiaturą.",
    de: "Markierten Text in der Schnellfrage verwenden und einen freigegebenen Agenten Maus und Tastatur steuern lassen.",
    tr: "Seçili metni Hızlı Soru’da kullanın ve onaylı bir ajanın fareyi ve klavyeyi kontrol etmesine izin verin.",
  },
  "Microphone": {
    pl: "Mikrofon",
    de: "Mikrofon",
    tr: "Mikrofon",
  },
  "Dictate a message and talk to an agent in a voice call. Nothing is recorded during setup.": {
    pl: "Dyktuj wiadomości i rozmawiaj z agentem przez połączenie głosowe. Podczas konfiguracji nic nie jest nagrywane.",
    de: "Nachrichten diktieren und in einem Sprachanruf mit einem Agenten sprechen. Während der Einrichtung wird nichts aufgezeichnet.",
    tr: "Mesaj dikte edin ve sesli aramada bir ajanla konuşun. Kurulum sırasında hiçbir şey kaydedilmez.",
  },
  "macOS may require an app restart after enabling screen recording. Agents still ask before using your screen. Folder access is requested when you use it.": {
    pl: "Po włączeniu nagrywania ekranu macOS może wymagać ponownego uruchomienia aplikacji. Agenci i tak pytają, zanim użyją Twojego ekranu. O dostęp do folderów aplikacja poprosi dopiero wtedy, gdy będzie potrzebny.",
    de: "Nach dem Aktivieren der Bildschirmaufnahme kann macOS einen Neustart der App verlangen. Agenten fragen trotzdem, bevor sie Ihren Bildschirm verwenden. Ordnerzugriff wird erst angefragt, wenn Sie ihn nutzen.",
    tr: "Ekran kaydını etkinleştirdikten sonra macOS uygulamanın yeniden başlatılmasını isteyebilir. Ajanlar ekranınızı kullanmadan önce yine de sorar. Klasör erişimi, kullandığınızda istenir.",
  },
  "Back": {
    pl: "Wstecz",
    de: "Zurück",
    tr: "Geri",
  },
  "Continue": {
    pl: "Dalej",
    de: "Weiter",
    tr: "Devam",
  },
  "Where should Mirevo live?": {
    pl: "Gdzie ma działać Mirevo?",
    de: "Wo soll Mirevo laufen?",
    tr: "Mirevo nerede çalışsın?",
  },
  "You can change this later from the menu.": {
    pl: "Możesz to później zmienić w menu.",
    de: "Sie können das später im Menü ändern.",
    tr: "Bunu daha sonra menüden değiştirebilirsiniz.",
  },
  "On this computer": {
    pl: "Na tym komputerze",
    de: "Auf diesem Computer",
    tr: "Bu bilgisayarda",
  },
  "Runs locally in Docker, with your own files and settings.": {
    pl: "Lokalna przestrzeń z Twoimi plikami i ustawieniami. Aplikacja przygotuje środowisko.",
    de: "Ein lokaler Arbeitsbereich mit Ihren Dateien und Einstellungen. Die App bereitet die Umgebung vor.",
    tr: "Dosyalarınız ve ayarlarınızla yerel bir alan. Uygulama ortamı hazırlar.",
  },
  "On my organization's server": {
    pl: "Na serwerze mojej organizacji",
    de: "Auf dem Server meiner Organisation",
    tr: "Kuruluşumun sunucusunda",
  },
  "Connect to the Mirevo your company runs and sign in with your work account.": {
    pl: "Połącz się z Mirevo Twojej firmy i zaloguj się kontem służbowym.",
    de: "Verbinden Sie sich mit dem Mirevo Ihres Unternehmens und melden Sie sich mit Ihrem Arbeitskonto an.",
    tr: "Şirketinizin çalıştırdığı Mirevo sunucusuna bağlanın ve iş hesabınızla oturum açın.",
  },
  "Your organization's server": {
    pl: "Serwer Twojej organizacji",
    de: "Server Ihrer Organisation",
    tr: "Kuruluşunuzun sunucusu",
  },
  "The address you open Mirevo at in a browser.": {
    pl: "Adres, pod którym otwierasz Mirevo w przeglądarce. Jeśli go nie znasz, poproś osobę zapraszającą.",
    de: "Die Adresse, unter der Sie Mirevo im Browser öffnen. Fragen Sie bei Bedarf die einladende Person.",
    tr: "Mirevo’yu tarayıcıda açtığınız adres. Bilmiyorsanız sizi davet eden kişiye sorun.",
  },
  "Server address or invitation link": {
    pl: "Adres serwera lub link z zaproszeniem",
    de: "Serveradresse oder Einladungslink",
    tr: "Sunucu adresi veya davet bağlantısı",
  },
  "Server address": {
    pl: "Adres serwera",
    de: "Serveradresse",
    tr: "Sunucu adresi",
  },
  "Connect": {
    pl: "Połącz",
    de: "Verbinden",
    tr: "Bağlan",
  },
  "Your saved server is now:": {
    pl: "Twój zapisany serwer to teraz:",
    de: "Ihr gespeicherter Server ist jetzt:",
    tr: "Kayıtlı sunucunuz artık şu:",
  },
  "Connecting…": {
    pl: "Łączenie…",
    de: "Verbindung wird hergestellt…",
    tr: "Bağlanılıyor…",
  },
  "Mirevo on this computer": {
    pl: "Mirevo na tym komputerze",
    de: "Mirevo auf diesem Computer",
    tr: "Bu bilgisayarda Mirevo",
  },
  "A local workspace, managed from your menu bar.": {
    pl: "Lokalna przestrzeń robocza zarządzana z paska menu.",
    de: "Ein lokaler Arbeitsbereich, verwaltet über die Menüleiste.",
    tr: "Menü çubuğunuzdan yönetilen yerel bir çalışma alanı.",
  },
  "Checking this computer": {
    pl: "Sprawdzam ten komputer",
    de: "Dieser Computer wird geprüft",
    tr: "Bu bilgisayar denetleniyor",
  },
  "Checking your local workspace…": {
    pl: "Sprawdzam lokalną przestrzeń roboczą…",
    de: "Ihr lokaler Arbeitsbereich wird geprüft…",
    tr: "Yerel çalışma alanınız denetleniyor…",
  },
  "Set up this computer": {
    pl: "Skonfiguruj ten komputer",
    de: "Diesen Computer einrichten",
    tr: "Bu bilgisayarı kur",
  },
  "Start workspace": {
    pl: "Uruchom przestrzeń",
    de: "Arbeitsbereich starten",
    tr: "Çalışma alanını başlat",
  },
  "Check again": {
    pl: "Sprawdź ponownie",
    de: "Erneut prüfen",
    tr: "Yeniden denetle",
  },
  "New instance": {
    pl: "Nowa instancja",
    de: "Neue Instanz",
    tr: "Yeni örnek",
  },
  "Connect and continue": {
    pl: "Połącz i kontynuuj",
    de: "Verbinden und fortfahren",
    tr: "Bağlan ve devam et",
  },
  "Workspace": {
    pl: "Przestrzeń robocza",
    de: "Arbeitsbereich",
    tr: "Çalışma alanı",
  },
  "Workspace name": {
    pl: "Nazwa przestrzeni",
    de: "Name des Arbeitsbereichs",
    tr: "Çalışma alanı adı",
  },
  "Organization": {
    pl: "Organizacja",
    de: "Organisation",
    tr: "Kuruluş",
  },
  "Owner account": {
    pl: "Konto właściciela",
    de: "Eigentümerkonto",
    tr: "Sahip hesabı",
  },
  "Your email": {
    pl: "Twój e-mail",
    de: "Ihre E-Mail-Adresse",
    tr: "E-posta adresiniz",
  },
  "Password": {
    pl: "Hasło",
    de: "Passwort",
    tr: "Parola",
  },
  "AI provider": {
    pl: "Dostawca AI",
    de: "KI-Anbieter",
    tr: "Yapay zekâ sağlayıcısı",
  },
  "Provider": {
    pl: "Dostawca",
    de: "Anbieter",
    tr: "Sağlayıcı",
  },
  "API key": {
    pl: "Klucz API",
    de: "API-Schlüssel",
    tr: "API anahtarı",
  },
  "optional": {
    pl: "opcjonalnie",
    de: "optional",
    tr: "isteğe bağlı",
  },
  "A key is needed for agent responses. You can add it later in AI providers.": {
    pl: "Klucz API pozwoli uruchomić odpowiedzi AI. Możesz go dodać później i najpierw obejrzeć przykłady. Abonament aplikacji AI nie musi obejmować API.",
    de: "Ein API-Schlüssel ermöglicht KI-Antworten. Sie können ihn später hinzufügen und zuerst Beispiele ansehen. Ein KI-App-Abonnement umfasst nicht automatisch die API.",
    tr: "API anahtarı yapay zekâ yanıtlarını etkinleştirir. Daha sonra ekleyip önce örnekleri görebilirsiniz. Bir yapay zekâ uygulaması aboneliği API’yi kapsamayabilir.",
  },
  "Separate data and login. Keys are stored in this instance’s vault.": {
    pl: "Osobne dane i logowanie. Klucze są przechowywane w sejfie tej instancji.",
    de: "Getrennte Daten und Anmeldung. Schlüssel werden im Tresor dieser Instanz gespeichert.",
    tr: "Ayrı veriler ve oturum açma. Anahtarlar bu örneğin kasasında saklanır.",
  },
  "Cancel": {
    pl: "Anuluj",
    de: "Abbrechen",
    tr: "İptal",
  },
  "Create instance": {
    pl: "Utwórz instancję",
    de: "Instanz erstellen",
    tr: "Örnek oluştur",
  },
  "Setting up Mirevo": {
    pl: "Konfiguruję Mirevo",
    de: "Mirevo wird eingerichtet",
    tr: "Mirevo kuruluyor",
  },
  "The first download takes a few minutes. You can leave this window open.": {
    pl: "Pierwsze pobieranie potrwa kilka minut. Możesz zostawić to okno otwarte.",
    de: "Der erste Download dauert einige Minuten. Sie können dieses Fenster geöffnet lassen.",
    tr: "İlk indirme birkaç dakika sürer. Bu pencereyi açık bırakabilirsiniz.",
  },
  "Preparing": {
    pl: "Przygotowanie",
    de: "Vorbereitung",
    tr: "Hazırlık",
  },
  "Downloading Mirevo": {
    pl: "Pobieranie Mirevo",
    de: "Mirevo wird heruntergeladen",
    tr: "Mirevo indiriliyor",
  },
  "Starting": {
    pl: "Uruchamianie",
    de: "Wird gestartet",
    tr: "Başlatılıyor",
  },
  "Creating your organization": {
    pl: "Tworzenie organizacji",
    de: "Ihre Organisation wird erstellt",
    tr: "Kuruluşunuz oluşturuluyor",
  },
  "Retry": {
    pl: "Spróbuj ponownie",
    de: "Erneut versuchen",
    tr: "Yeniden dene",
  },
  "Preparing Mirevo…": {
    pl: "Przygotowuję Mirevo…",
    de: "Mirevo wird vorbereitet…",
    tr: "Mirevo hazırlanıyor…",
  },
  "Allowed": {
    pl: "Dozwolone",
    de: "Erlaubt",
    tr: "İzin verildi",
  },
  "Not enabled": {
    pl: "Niewłączone",
    de: "Nicht aktiviert",
    tr: "Etkin değil",
  },
  "Allow": {
    pl: "Zezwól",
    de: "Erlauben",
    tr: "İzin ver",
  },
  "Advanced workspace settings": {
    pl: "Zaawansowane ustawienia przestrzeni",
    de: "Erweiterte Einstellungen des Arbeitsbereichs",
    tr: "Gelişmiş çalışma alanı ayarları",
  },
  "Local workspace does not mean local AI. Material sent to a remote model leaves this computer.": {
    pl: "Lokalna przestrzeń nie oznacza lokalnej AI. Materiały wysłane do zdalnego modelu opuszczają ten komputer.",
    de: "Ein lokaler Arbeitsbereich bedeutet keine lokale KI. Was an ein entferntes Modell gesendet wird, verlässt diesen Computer.",
    tr: "Yerel çalışma alanı yerel yapay zekâ demek değildir. Uzak bir modele gönderilen içerik bu bilgisayardan çıkar.",
  },
  "Restore your workspace": {
    pl: "Przywróć przestrzeń roboczą",
    de: "Arbeitsbereich wiederherstellen",
    tr: "Çalışma alanınızı geri yükleyin",
  },
  "Retry the connection before creating another workspace. A failed connection does not delete your data.": {
    pl: "Spróbuj połączyć się ponownie, zanim utworzysz kolejną przestrzeń. Nieudane połączenie nie usuwa Twoich danych.",
    de: "Versuchen Sie die Verbindung erneut, bevor Sie einen weiteren Arbeitsbereich anlegen. Eine fehlgeschlagene Verbindung löscht keine Daten.",
    tr: "Başka bir çalışma alanı oluşturmadan önce bağlantıyı yeniden deneyin. Başarısız bir bağlantı verilerinizi silmez.",
  },
  "At least 8 characters": {
    pl: "Co najmniej 8 znaków",
    de: "Mindestens 8 Zeichen",
    tr: "En az 8 karakter",
  },
  "Add now or later": {
    pl: "Dodaj teraz lub później",
    de: "Jetzt oder später hinzufügen",
    tr: "Şimdi ya da sonra ekleyin",
  },
  "Work or Personal": {
    pl: "Praca lub prywatne",
    de: "Arbeit oder Privat",
    tr: "İş veya Kişisel",
  },
  "Language": {
    pl: "Język",
    de: "Sprache",
    tr: "Dil",
  },
  "Details": {
    pl: "Szczegóły",
    de: "Details",
    tr: "Ayrıntılar",
  },
  "Prepare this computer": {
    pl: "Przygotuj ten komputer",
    de: "Diesen Computer vorbereiten",
    tr: "Bu bilgisayarı hazırlayın",
  },
  "Mirevo will install what it needs to run on this computer. Approve any system prompts that appear.": {
    pl: "Mirevo zainstaluje wszystko, czego potrzebuje do działania na tym komputerze. Zatwierdź wyświetlone monity systemowe.",
    de: "Mirevo installiert, was es auf diesem Computer braucht. Bestätigen Sie alle Systemabfragen, die erscheinen.",
    tr: "Mirevo bu bilgisayarda çalışmak için gerekenleri kuracak. Görünen sistem istemlerini onaylayın.",
  },
  "Start your local workspace": {
    pl: "Uruchom lokalną przestrzeń roboczą",
    de: "Lokalen Arbeitsbereich starten",
    tr: "Yerel çalışma alanınızı başlatın",
  },
  "Mirevo will start everything it needs for you.": {
    pl: "Mirevo uruchomi za Ciebie wszystko, czego potrzebuje.",
    de: "Mirevo startet alles, was dafür nötig ist.",
    tr: "Mirevo ihtiyaç duyduğu her şeyi sizin için başlatacak.",
  },
  "Your local workspace is ready": {
    pl: "Twoja lokalna przestrzeń jest gotowa",
    de: "Ihr lokaler Arbeitsbereich ist bereit",
    tr: "Yerel çalışma alanınız hazır",
  },
  "Mirevo is running on this computer. Connect to sign in and finish setting up desktop features.": {
    pl: "Mirevo działa na tym komputerze. Połącz się i przejdź do pierwszego zadania.",
    de: "Mirevo läuft auf diesem Computer. Verbinden Sie sich für Ihre erste Aufgabe.",
    tr: "Mirevo bu bilgisayarda çalışıyor. İlk göreviniz için bağlanın.",
  },
  "Ready to create your workspace": {
    pl: "Gotowe do utworzenia przestrzeni",
    de: "Bereit, Ihren Arbeitsbereich anzulegen",
    tr: "Çalışma alanınızı oluşturmaya hazır",
  },
  "Create an instance for your organization and choose its owner account.": {
    pl: "Utwórz instancję dla swojej organizacji i wybierz konto właściciela.",
    de: "Erstellen Sie eine Instanz für Ihre Organisation und wählen Sie das Eigentümerkonto.",
    tr: "Kuruluşunuz için bir örnek oluşturun ve sahip hesabını seçin.",
  },
  "Finish setting up your instance": {
    pl: "Dokończ konfigurację instancji",
    de: "Einrichtung Ihrer Instanz abschließen",
    tr: "Örneğinizin kurulumunu tamamlayın",
  },
  "Create a local instance": {
    pl: "Utwórz lokalną instancję",
    de: "Lokale Instanz erstellen",
    tr: "Yerel bir örnek oluşturun",
  },
  "Your own workspace, running on this computer.": {
    pl: "Twoja własna przestrzeń, działająca na tym komputerze.",
    de: "Ihr eigener Arbeitsbereich, der auf diesem Computer läuft.",
    tr: "Bu bilgisayarda çalışan kendi çalışma alanınız.",
  },
  "Setup unfinished": {
    pl: "Konfiguracja niedokończona",
    de: "Einrichtung nicht abgeschlossen",
    tr: "Kurulum tamamlanmadı",
  },
  "Running": {
    pl: "Działa",
    de: "Läuft",
    tr: "Çalışıyor",
  },
  "Stopped": {
    pl: "Zatrzymana",
    de: "Gestoppt",
    tr: "Durduruldu",
  },
  "Finish setup": {
    pl: "Dokończ konfigurację",
    de: "Einrichtung abschließen",
    tr: "Kurulumu tamamla",
  },
  "Start and connect": {
    pl: "Uruchom i połącz",
    de: "Starten und verbinden",
    tr: "Başlat ve bağlan",
  },
  "Looking for Mirevo and Docker…": {
    pl: "Szukam Mirevo i Dockera…",
    de: "Mirevo und Docker werden gesucht…",
    tr: "Mirevo ve Docker aranıyor…",
  },
  "Continue setup": {
    pl: "Kontynuuj konfigurację",
    de: "Einrichtung fortsetzen",
    tr: "Kuruluma devam et",
  },
};
