<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="fr_FR">
<context>
    <name>InstallerWindow</name>
    <message>
        <source>Install Velmarion Helper</source>
        <translation>Installation de l&apos;aide Velmarion</translation>
    </message>
    <message>
        <source>Install Velmarion Helper</source>
        <comment>windowTitle</comment>
        <translation>Installation de l&apos;aide Velmarion</translation>
    </message>
    <message>
        <source>Installing...</source>
        <translation>En cours d&apos;installation...</translation>
    </message>
    <message>
        <source>Done</source>
        <translation>Terminé</translation>
    </message>
    <message>
        <source>Installation failed</source>
        <translation>Échec de l&apos;installation</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>Fermer</translation>
    </message>
    <message>
        <source>@VEL_INSTALLER_COPYRIGHT_XML@</source>
        <translation>@VEL_INSTALLER_COPYRIGHT_FR_XML@</translation>
    </message>
</context>
</TS>
