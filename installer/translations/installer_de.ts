<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de_DE">
<context>
    <name>InstallerWindow</name>
    <message>
        <source>Install Velmarion Helper</source>
        <translation>Velmarion Helper installieren</translation>
    </message>
    <message>
        <source>Install Velmarion Helper</source>
        <comment>windowTitle</comment>
        <translation>Velmarion Helper installieren</translation>
    </message>
    <message>
        <source>Installing...</source>
        <translation>Installiert...</translation>
    </message>
    <message>
        <source>Done</source>
        <translation>Fertig</translation>
    </message>
    <message>
        <source>Installation failed</source>
        <translation>Installation fehlgeschlagen</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>Schließen</translation>
    </message>
</context>
</TS>
