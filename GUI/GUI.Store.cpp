/*
 * Carries the console's window, column and device settings across runs in an INI file, and the
 * device passwords in the desktop keyring with that file as the fallback. Loading reads through a
 * plain QSettings, while saving starts with Open, which prepares the file, and ends with Finish,
 * which writes it out. Devices are stored by position, so LoadDevices and SaveDevices share
 * FSavedCount to find leftovers; LoadDevices has to run before the first SaveDevices for that
 * count to be right. The password methods share FKeyringWorks, which a failed save or read turns
 * off.
 */
#include "GUI.Store.h"

#include "GUI.TreeData.h"

#include <QEventLoop>
#include <QFile>
#include <QSettings>
#include <qt6keychain/keychain.h>

namespace {

// Stored passwords are found by this service name together with KeyringKey; changing either makes
// the existing entries unreachable.
const char *const KeyringService = "Vantor";

// The per-device values kept as plain text in the "Auto" group, each under its key and
// the device's index ("Name0", "Nick0", ...).
struct TDeviceField {
  const char *Key;
  // A pointer to member, so that loading, saving and removing can loop over the same table instead
  // of naming the fields one by one.
  std::string TSavedDevice::*Member;
};
const TDeviceField DeviceFields[] = {
    {"Name", &TSavedDevice::Host},
    {"Nick", &TSavedDevice::Nick},
};
// The contract's values: written only when not empty.
const TDeviceField ContractFields[] = {
    {"Provider", &TSavedDevice::Provider},
    {"ContractDown", &TSavedDevice::ContractDown},
    {"ContractUp", &TSavedDevice::ContractUp},
};
// Kept out of the field tables because a password goes through SavePassword, LoadPassword and
// ForgetPassword, which choose between keyring and file.
const char *const PasswordKey = "Pass";

// A contract text spoilt by hand in the file counts as unknown rather than stopping the
// console from starting.
TContractSpeeds ContractOrNothing(const std::string &Text) {
  // Just std::invalid_argument is caught; another exception from the parser still reaches the
  // caller.
  try {
    return ParseContractSpeeds(Text);
  } catch (const std::invalid_argument &) {
    return {};
  }
}

QString IndexedKey(const char *Key, int Index) {
  return QString("%1%2").arg(Key).arg(Index);
}

// The entry is named like its path in the file: index 3 gives "Auto/Pass3".
QString KeyringKey(int Index) {
  return "Auto/" + IndexedKey(PasswordKey, Index);
}

// Runs a keyring job to its end; false when no keyring answered.
bool RunKeyringJob(QKeychain::Job &Job) {
  // The job lives on the caller's stack, so it must not delete itself; its error and data are
  // still read after the loop has ended.
  Job.setAutoDelete(false);
  QEventLoop Loop;
  QObject::connect(&Job, &QKeychain::Job::finished, &Loop, &QEventLoop::quit);
  Job.start();
  // Holds the caller up but goes on handling the thread's events, so other GUI code may run before
  // this returns.
  Loop.exec();
  // A missing entry gives false as well; LoadPassword tells it apart by looking at the job's
  // error.
  return Job.error() == QKeychain::NoError;
}

const QFileDevice::Permissions OwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

} // namespace

// Base64 turns 3 bytes into 4 characters: 57 bytes fill one line of 76 without a break, while 60
// bytes give 80 characters, written as 76, CR LF and 4. An empty password gives an empty text.
std::string EncodePassword(const std::string &Password) {
  QByteArray Encoded = QByteArray::fromStdString(Password).toBase64();
  std::string Text;
  for (qsizetype K = 0; K < Encoded.size(); K += 76) {
    if (K > 0)
      Text += "\r\n";
    Text += Encoded.mid(K, 76).toStdString();
  }
  return Text;
}

std::string DecodePassword(const std::string &Text) {
  QByteArray Clean = QByteArray::fromStdString(Text);
  // Takes out the breaks EncodePassword put in, so that the decoder gets one unbroken run.
  Clean.replace("\r", "").replace("\n", "");
  return QByteArray::fromBase64(Clean).toStdString();
}

TSavedDevice SavedDeviceOf(const TNodeDevice &Device) {
  TSavedDevice Saved;
  Saved.Host = Device.Host();
  Saved.Nick = Device.Nick();
  Saved.Password = Device.Password();
  Saved.Provider = Device.Contract().Provider;
  // Speeds are held as text so that the contract's field table can treat them like the provider;
  // CreateSavedDevice parses them back.
  Saved.ContractDown = ContractSpeedsText(Device.Contract().Down);
  Saved.ContractUp = ContractSpeedsText(Device.Contract().Up);
  return Saved;
}

std::unique_ptr<TNodeDevice> CreateSavedDevice(const TSavedDevice &Saved) {
  // Host and password go through the constructor because it also hands them to the device's HTTP
  // client.
  auto Device = std::make_unique<TNodeDevice>(Saved.Host, Saved.Password);
  Device->SetNick(Saved.Nick);
  Device->SetContract(
      {Saved.Provider, ContractOrNothing(Saved.ContractDown), ContractOrNothing(Saved.ContractUp)});
  return Device;
}

TConsoleStore::TConsoleStore(QString FileName, bool UseKeyring)
    : FFileName(FileName.isEmpty() ? DefaultFileName() : std::move(FileName)),
      FUseKeyring(UseKeyring) {}

TConsoleStore::~TConsoleStore() = default;

QString TConsoleStore::DefaultFileName() {
  // The temporary QSettings serves to work out the path; with nothing set on it, it writes no
  // file.
  return QSettings(QSettings::IniFormat, QSettings::UserScope, "Quillon", "Vantor").fileName();
}

QString TConsoleStore::FileName() const {
  return FFileName;
}

std::unique_ptr<QSettings> TConsoleStore::Open() const {
  // The file may hold passwords: readable by the user only, also while it is written.
  if (!QFile::exists(FFileName)) {
    // WriteOnly truncates, so this must stay behind the check for an existing file. The new file
    // gets its permissions while it is still empty.
    QFile Create(FFileName);
    if (Create.open(QIODevice::WriteOnly))
      Create.setPermissions(OwnerOnly);
  }
  return std::make_unique<QSettings>(FFileName, QSettings::IniFormat);
}

void TConsoleStore::Finish(QSettings &Settings) {
  // Writes the changes now rather than when the QSettings is destroyed, so that the permissions
  // are set on the file as written.
  Settings.sync();
  QFile::setPermissions(FFileName, OwnerOnly);
}

TSavedWindow TConsoleStore::LoadWindow(const TSavedWindow &Defaults) const {
  // Opened directly because Open would create the file on a mere read.
  QSettings Settings(FFileName, QSettings::IniFormat);
  Settings.beginGroup("Main");
  auto Int = [&Settings](const char *Key, int Default) {
    return Settings.value(Key, Default).toInt();
  };
  // Colours are stored as integers, so a default also passes through ColorToInt and back when its
  // key is missing.
  auto Color = [&Int](const char *Key, const QColor &Default) {
    return IntToColor(Int(Key, ColorToInt(Default)));
  };
  TSavedWindow Window;
  Window.Width = Int("Width", Defaults.Width);
  Window.Height = Int("Height", Defaults.Height);
  Window.Left = Int("Left", Defaults.Left);
  Window.Top = Int("Top", Defaults.Top);
  Window.State = Int("State", Defaults.State);
  Window.ColorScheme = Int("ColorScheme", Defaults.ColorScheme);
  Window.Colors.RecvColor = Color("RecvColor", Defaults.Colors.RecvColor);
  Window.Colors.SendColor = Color("SendColor", Defaults.Colors.SendColor);
  Window.Colors.BackColor = Color("BackColor", Defaults.Colors.BackColor);
  Window.Colors.TextColor = Color("TextColor", Defaults.Colors.TextColor);
  return Window;
}

void TConsoleStore::SaveWindow(const TSavedWindow &Window) {
  std::unique_ptr<QSettings> Settings = Open();
  Settings->beginGroup("Main");
  Settings->setValue("State", Window.State);
  // A minimised or maximised window leaves the last normal bounds in the file: saved at width 900
  // and then maximised, it has State 2 and still Width 900 to return to.
  if (Window.State == 0) {
    Settings->setValue("Left", Window.Left);
    Settings->setValue("Top", Window.Top);
    Settings->setValue("Width", Window.Width);
    Settings->setValue("Height", Window.Height);
  }
  Settings->setValue("ColorScheme", Window.ColorScheme);
  Settings->setValue("RecvColor", ColorToInt(Window.Colors.RecvColor));
  Settings->setValue("SendColor", ColorToInt(Window.Colors.SendColor));
  Settings->setValue("BackColor", ColorToInt(Window.Colors.BackColor));
  Settings->setValue("TextColor", ColorToInt(Window.Colors.TextColor));
  Settings->endGroup();
  Finish(*Settings);
}

std::vector<TSavedColumn>
TConsoleStore::LoadColumns(const std::vector<TSavedColumn> &Defaults) const {
  QSettings Settings(FFileName, QSettings::IniFormat);
  Settings.beginGroup("Columns");
  // Columns are matched by index alone and Defaults sets their number, so reordering the defaults
  // would give one column the settings of another.
  std::vector<TSavedColumn> Columns = Defaults;
  for (int K = 0; K < static_cast<int>(Columns.size()); ++K) {
    TSavedColumn &Column = Columns[K];
    Column.Visible = Settings.value(QString("State%1").arg(K), Column.Visible ? 1 : 0).toInt() != 0;
    int Width = Settings.value(QString("Width%1").arg(K), Column.Width).toInt();
    // A stored width of 0 or less is passed over and the default width stays.
    if (Width > 0)
      Column.Width = Width;
    Column.Position = Settings.value(QString("Pos%1").arg(K), Column.Position).toInt();
  }
  return Columns;
}

void TConsoleStore::SaveColumns(const std::vector<TSavedColumn> &Columns) {
  std::unique_ptr<QSettings> Settings = Open();
  Settings->beginGroup("Columns");
  for (int K = 0; K < static_cast<int>(Columns.size()); ++K) {
    Settings->setValue(QString("State%1").arg(K), Columns[K].Visible ? "1" : "0");
    Settings->setValue(QString("Width%1").arg(K), Columns[K].Width);
    Settings->setValue(QString("Pos%1").arg(K), Columns[K].Position);
  }
  Settings->endGroup();
  Finish(*Settings);
}

std::vector<TSavedDevice> TConsoleStore::LoadDevices() {
  QSettings Settings(FFileName, QSettings::IniFormat);
  Settings.beginGroup("Auto");
  int Count = Settings.value("Count", 0).toInt();
  // SaveDevices needs this to know which indexes may still hold values.
  FSavedCount = Count;
  std::vector<TSavedDevice> Devices;
  for (int K = 0; K < Count; ++K) {
    TSavedDevice Saved;
    for (const TDeviceField &Field : DeviceFields)
      Saved.*Field.Member = Settings.value(IndexedKey(Field.Key, K)).toString().toStdString();
    for (const TDeviceField &Field : ContractFields)
      Saved.*Field.Member = Settings.value(IndexedKey(Field.Key, K)).toString().toStdString();
    Saved.Password = LoadPassword(Settings, K);
    Devices.push_back(std::move(Saved));
  }
  return Devices;
}

// A device is written under its place in the list, so when one leaves, those after it move down an
// index and their values, passwords included, are written again there.
void TConsoleStore::SaveDevices(const std::vector<TSavedDevice> &Devices) {
  std::unique_ptr<QSettings> Settings = Open();
  Settings->beginGroup("Auto");
  int Count = static_cast<int>(Devices.size());
  Settings->setValue("Count", Count);
  for (int K = 0; K < Count; ++K) {
    for (const TDeviceField &Field : DeviceFields)
      Settings->setValue(IndexedKey(Field.Key, K),
                         QString::fromStdString(Devices[K].*Field.Member));
    for (const TDeviceField &Field : ContractFields) {
      const std::string &Value = Devices[K].*Field.Member;
      // A cleared contract value must lose its key, or the old one would come back at the next
      // load.
      if (Value.empty())
        Settings->remove(IndexedKey(Field.Key, K));
      else
        Settings->setValue(IndexedKey(Field.Key, K), QString::fromStdString(Value));
    }
    SavePassword(*Settings, K, Devices[K].Password);
  }
  // Clears what a longer list left behind: with 5 devices saved before and 3 now, indexes 3 and 4
  // are removed.
  for (int K = Count; K < FSavedCount; ++K) {
    for (const TDeviceField &Field : DeviceFields)
      Settings->remove(IndexedKey(Field.Key, K));
    for (const TDeviceField &Field : ContractFields)
      Settings->remove(IndexedKey(Field.Key, K));
    ForgetPassword(*Settings, K);
  }
  FSavedCount = Count;
  Settings->endGroup();
  Finish(*Settings);
}

void TConsoleStore::SavePassword(QSettings &Settings, int Index, const std::string &Password) {
  QString Key = IndexedKey(PasswordKey, Index);
  if (KeyringWorks()) {
    QKeychain::WritePasswordJob Job(KeyringService);
    Job.setKey(KeyringKey(Index));
    Job.setTextData(QString::fromStdString(Password));
    if (RunKeyringJob(Job)) {
      Settings.remove(Key); // nothing of the password stays in the file
      return;
    }
    // One failure sends this password and the later ones of this store to the file, rather than
    // trying the keyring again for each device.
    FKeyringWorks = false;
  }
  // LoadPassword looks in the file first, so this value wins over an older one the keyring may
  // hold for the same index.
  Settings.setValue(Key, QString::fromStdString(EncodePassword(Password)));
}

std::string TConsoleStore::LoadPassword(QSettings &Settings, int Index) {
  QString Key = IndexedKey(PasswordKey, Index);
  if (Settings.contains(Key))
    return DecodePassword(Settings.value(Key).toString().toStdString());
  if (!KeyringWorks())
    return {};
  QKeychain::ReadPasswordJob Job(KeyringService);
  Job.setKey(KeyringKey(Index));
  if (RunKeyringJob(Job))
    return Job.textData().toStdString();
  // A missing entry means that the keyring did answer, so it stays in use; another error switches
  // it off. The password comes back empty either way.
  if (Job.error() != QKeychain::EntryNotFound)
    FKeyringWorks = false;
  return {};
}

void TConsoleStore::ForgetPassword(QSettings &Settings, int Index) {
  // Done whether or not the keyring is in use, since an earlier save may have fallen back to the
  // file.
  Settings.remove(IndexedKey(PasswordKey, Index));
  if (!KeyringWorks())
    return;
  QKeychain::DeletePasswordJob Job(KeyringService);
  Job.setKey(KeyringKey(Index));
  // The result is ignored: the keyring may hold no entry for this index, which is no reason to
  // give it up.
  RunKeyringJob(Job);
}
