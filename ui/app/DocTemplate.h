#pragma once
// CDocTemplate: the one document template. It makes a port document, its child frame and the
// frame's view, has the document registered under its port name, and titles each new window
// "Kestrel" followed by a running number that starts at 1.
//
// Owns: the running number. The frames it makes belong to the multiple-document area, and each
// frame owns its document.
// Threads: user-interface thread only.
// Failures: a document that refuses OnNewDocument is deleted with its frame and nothing is shown;
// the running number is not used up.

#include <QString>

#include <string>

class CChildFrame;
class QMdiArea;

class CDocTemplate {
public:
    // The fields of the document string: document name, default file name, save filter, file
    // extension, file type identifier and file type name.
    static inline const QString kDocName = QStringLiteral("Kestrel");
    static inline const QString kNewFileName = QStringLiteral("Kestrel");
    static inline const QString kFilterName = QStringLiteral("Kestrel Reports (*.txt)");
    static inline const QString kFilterExt = QStringLiteral(".txt");
    static inline const QString kFileTypeId = QStringLiteral("Kestrel.Document");
    static inline const QString kFileTypeName = QStringLiteral("Kestre Document");

    // Makes a document for the port portName with its frame and view, shows the frame in the area
    // and gives it its initial update. Returns the frame, or null when the document refused.
    CChildFrame* OpenNewDocument(const std::string& portName, QMdiArea* pArea);

    int UntitledCount() const { return m_nUntitledCount; }

private:
    int m_nUntitledCount = 0;
};
