<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de_DE">
<context>
    <name>VelHelper::ApiWorker</name>
    <message>
        <source>Velmarion Helper Control Panel</source>
        <comment>webpage</comment>
        <translation>Velmarion Helper Einstellungen</translation>
    </message>
    <message>
        <source>Version</source>
        <comment>webpage</comment>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Updates</source>
        <comment>webpage</comment>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Include Beta Builds</source>
        <comment>webpage</comment>
        <translation>Vorabversionen berücksichtigen</translation>
    </message>
    <message>
        <source>Update URL Override</source>
        <comment>webpage</comment>
        <translation>Update URL überschreiben</translation>
    </message>
    <message>
        <source>Update Interval</source>
        <comment>webpage</comment>
        <translation>Update Intervall</translation>
    </message>
    <message>
        <source>Save Settings</source>
        <comment>webpage</comment>
        <translation>Einstellungen speichern</translation>
    </message>
    <message>
        <source>Helper settings updated.</source>
        <comment>webpage</comment>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Error updating Helper settings!</source>
        <comment>webpage</comment>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Logger</source>
        <comment>webpage</comment>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Log Location</source>
        <comment>webpage</comment>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Log Level</source>
        <comment>webpage</comment>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>UserNotification</name>
    <message>
        <source>Software Update</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>An important update of %1 is available!</source>
        <translation>Ein wichtiges Update für %1  ist verfügbar!</translation>
    </message>
    <message>
        <source>A new version of %1 is available!</source>
        <translation>Eine neue Version von %1  ist verfügbar!</translation>
    </message>
    <message>
        <source>Do you want to download and install the update now?</source>
        <translation>Möchten Sie das Update jetzt herunterladen und installieren?</translation>
    </message>
    <message>
        <source>Skip This Version</source>
        <translation>Diese Version überspringen</translation>
    </message>
    <message>
        <source>Remind Me Later</source>
        <translation>Später erneut erinnern</translation>
    </message>
    <message>
        <source>Install Update</source>
        <translation>Update installieren</translation>
    </message>
</context>
<context>
    <name>UpdateDialog</name>
    <message>
        <source>Software Update</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Initializing</source>
        <translation>Initialisierung</translation>
    </message>
    <message>
        <source>Downloading update...</source>
        <translation>Update wird heruntergeladen...</translation>
    </message>
    <message>
        <source>Ready to Install</source>
        <translation>Bereit zur Installation</translation>
    </message>
    <message>
        <source>Download failed</source>
        <translation>Herunterladen fehlgeschlagen</translation>
    </message>
    <message>
        <source>Installing...</source>
        <translation>Installiert...</translation>
    </message>
    <message>
        <source>Install failed!</source>
        <translation>Installation fehlgeschlagen!</translation>
    </message>
    <message>
        <source>Update failed with error %1</source>
        <translation>Update ist mit Fehler %1 fehlgeschlagen</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Abbrechen</translation>
    </message>
    <message>
        <source>Install and Relaunch</source>
        <translation>Installation und Relaunch</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>Schließen</translation>
    </message>
</context>
</TS>
