/*
 * Holds a parsed launch manifest as plain value types. A Manifest lists Applications, and each
 * Application lists its ApplicationPlatform targets in the order they were added. XmlParser fills
 * these types and chooseLaunchTarget reads them. The list getters return the lists by value, so
 * entries can only be added through addApplication and addPlatform.
 */
#pragma once

#include <QList>
#include <QString>

namespace VelHelper {

// One download target of an application in a launch manifest.
class ApplicationPlatform
{
public:
    void setValid(bool valid) { m_valid = valid; }
    bool isValid() const { return m_valid; }
    void setOs(const QString& os) { m_os = os; }
    QString os() const { return m_os; }
    void setUrl(const QString& url) { m_url = url; }
    QString url() const { return m_url; }
    void setMd5(const QString& md5) { m_md5 = md5; }
    QString md5() const { return m_md5; }
    void setSignature(const QString& signature) { m_signature = signature; }
    QString signature() const { return m_signature; }
    void setArchiveType(const QString& archiveType) { m_archiveType = archiveType; }
    QString archiveType() const { return m_archiveType; }
    void setExecutableName(const QString& executableName) { m_executableName = executableName; }
    QString executableName() const { return m_executableName; }

private:
    // False until it is set. XmlParser sets it true only when both url and signature are
    // non-empty, and chooseLaunchTarget logs and skips any target without it.
    bool m_valid = false;
    // Passed to OSDetection::matchesPlatform. It stays empty when the target element has no os
    // attribute.
    QString m_os;
    QString m_url;
    QString m_md5;
    QString m_signature;
    QString m_archiveType;
    QString m_executableName;
};

// One application of a launch manifest with its targets in document order.
class Application
{
public:
    void setName(const QString& name) { m_name = name; }
    QString name() const { return m_name; }
    QList<ApplicationPlatform> platforms() const { return m_platforms; }
    void addPlatform(const ApplicationPlatform& platform) { m_platforms.append(platform); }

private:
    QString m_name;
    QList<ApplicationPlatform> m_platforms;
};

// A parsed launch manifest.
class Manifest
{
public:
    QList<Application> applications() const { return m_applications; }
    void addApplication(const Application& application) { m_applications.append(application); }

private:
    QList<Application> m_applications;
};

} // namespace VelHelper
