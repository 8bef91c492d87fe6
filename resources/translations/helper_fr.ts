<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="fr_FR">
<context>
    <name>VelHelper::ApiWorker</name>
    <message>
        <source>Velmarion Helper Control Panel</source>
        <comment>webpage</comment>
        <translation>Panneau de contrôle d'aide Velmarion</translation>
    </message>
    <message>
        <source>Version</source>
        <comment>webpage</comment>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Updates</source>
        <comment>webpage</comment>
        <translation>Mises à jour</translation>
    </message>
    <message>
        <source>Include Beta Builds</source>
        <comment>webpage</comment>
        <translation>Inclure les versions bêta</translation>
    </message>
    <message>
        <source>Update URL Override</source>
        <comment>webpage</comment>
        <translation>URL de substitution de la mise à jour</translation>
    </message>
    <message>
        <source>Update Interval</source>
        <comment>webpage</comment>
        <translation>Interval de mise à jour</translation>
    </message>
    <message>
        <source>Save Settings</source>
        <comment>webpage</comment>
        <translation>Sauvegarder les paramètres</translation>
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
        <translation>Mise à jour du logiciel</translation>
    </message>
    <message>
        <source>An important update of %1 is available!</source>
        <translation>Une mise à jour importante de %1 est disponible!</translation>
    </message>
    <message>
        <source>A new version of %1 is available!</source>
        <translation>Une nouvelle version de %1 est disponible!</translation>
    </message>
    <message>
        <source>Do you want to download and install the update now?</source>
        <translation>Est-ce que vous voulez télécharger et installer la mise à jour maintenant?</translation>
    </message>
    <message>
        <source>Skip This Version</source>
        <translation>Ignorer cette version</translation>
    </message>
    <message>
        <source>Remind Me Later</source>
        <translation>Me rappeler plus tard</translation>
    </message>
    <message>
        <source>Install Update</source>
        <translation>Installer la mise à jour</translation>
    </message>
</context>
<context>
    <name>UpdateDialog</name>
    <message>
        <source>Software Update</source>
        <translation>Mise à jour du logiciel</translation>
    </message>
    <message>
        <source>Initializing</source>
        <translation>Initialisation</translation>
    </message>
    <message>
        <source>Downloading update...</source>
        <translation>Téléchargement de la mise à jour...</translation>
    </message>
    <message>
        <source>Ready to Install</source>
        <translation>Prêt à installer</translation>
    </message>
    <message>
        <source>Download failed</source>
        <translation>Le téléchargement a échoué</translation>
    </message>
    <message>
        <source>Installing...</source>
        <translation>En cours d&apos;installation...</translation>
    </message>
    <message>
        <source>Install failed!</source>
        <translation>Installation échouée!</translation>
    </message>
    <message>
        <source>Update failed with error %1</source>
        <translation>La mise à jour a échoué avec l&apos;erreur %1</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Annuler</translation>
    </message>
    <message>
        <source>Install and Relaunch</source>
        <translation>Installer et relancer</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>Fermer</translation>
    </message>
</context>
</TS>
