/*
 * Adapts QSettings to the preference interface the configuration loads from. Reads convert the
 * key, look it up and return the caller's fallback when nothing is stored; removal goes through to
 * the file.
 */
#include "app/qt_preference_store.h"

#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVariant>

namespace orbisend::app {

namespace {

// The length is passed along because a string_view need not end in a null character.
QString qtKey(std::string_view key) { return QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size())); }

} // namespace

QtPreferenceStore::QtPreferenceStore(std::string_view applicationId)
    : settings(std::make_unique<QSettings>(QSettings::UserScope, qtKey(applicationId)))
{
}

QtPreferenceStore::QtPreferenceStore(std::unique_ptr<QSettings> store)
    : settings(std::move(store))
{
}

std::unique_ptr<QtPreferenceStore> QtPreferenceStore::ForFile(const QString& iniPath)
{
    // The constructor is private, out of make_unique's reach, hence the plain new.
    return std::unique_ptr<QtPreferenceStore>(
        new QtPreferenceStore(std::make_unique<QSettings>(iniPath, QSettings::IniFormat)));
}

// Defined here, where QSettings is a complete type; the header only declares it, and unique_ptr
// needs the full type to delete it.
QtPreferenceStore::~QtPreferenceStore() = default;

bool QtPreferenceStore::BoolWithFallback(std::string_view key, bool fallback)
{
    const QVariant value = settings->value(qtKey(key));
    if (!value.isValid()) {
        return fallback;
    }
    if (value.typeId() == QMetaType::Bool) {
        return value.toBool();
    }
    // INI files give back text; only the two boolean words count, anything else is not a boolean.
    const QString text = value.toString();
    // The match is case-sensitive: "True" or "1" gives the fallback, whereas QVariant's own
    // conversion would call both true.
    if (text == QLatin1String("true")) {
        return true;
    }
    if (text == QLatin1String("false")) {
        return false;
    }
    return fallback;
}

std::string QtPreferenceStore::StringWithFallback(std::string_view key, std::string_view fallback)
{
    const QVariant value = settings->value(qtKey(key));
    if (!value.isValid()) {
        return std::string(fallback);
    }
    // An unquoted INI value with commas (a JSON array written by hand) comes back split.
    if (value.typeId() == QMetaType::QStringList) {
        // "[1,2]" arrives as "[1" and "2]", and the comma puts it back together.
        return value.toStringList().join(QLatin1Char(',')).toStdString();
    }
    return value.toString().toStdString();
}

void QtPreferenceStore::RemoveValue(std::string_view key)
{
    settings->remove(qtKey(key));
    // Writes the removal out now instead of leaving it to a later event loop pass or the
    // destructor.
    settings->sync();
}

} // namespace orbisend::app
