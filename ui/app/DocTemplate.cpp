#include "ui/app/DocTemplate.h"

#include "engine/KestrelDoc.h"
#include "ui/portwindow/ChildFrm.h"

#include <QIcon>
#include <QMdiArea>

CChildFrame* CDocTemplate::OpenNewDocument(const std::string& portName, QMdiArea* pArea) {
    auto* pDoc = new CKestrelDoc(portName);
    // The frame takes the document; its view records itself in the document before the document
    // is opened, so the view exists when OnNewDocument loads the settings.
    auto* pFrame = new CChildFrame(pDoc);
    if (!pDoc->OnNewDocument()) {
        delete pFrame;
        return nullptr;
    }
    pFrame->setAttribute(Qt::WA_DeleteOnClose);
    pFrame->setWindowIcon(QIcon(QStringLiteral(":/res/kestrel.png")));
    pFrame->setWindowTitle(kDocName + QString::number(++m_nUntitledCount));
    pArea->addSubWindow(pFrame);
    pFrame->show();
    pFrame->OnInitialUpdate();
    return pFrame;
}
