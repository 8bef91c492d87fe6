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
</TS>
