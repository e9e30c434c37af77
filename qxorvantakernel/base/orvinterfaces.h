// Interfaces that every analysis module object offers besides the host's own,
// and the identifiers the modules share.
#pragma once

#include "framework/qxhost.h"

namespace QxOrvantaKernelQxCom {

// Module interface ids: {0204GGNN-000v-0000-E000-000000000064}, the first word
// shared with the class id {0204GGNN-0000-0000-F000-000000000064}.
constexpr GUID QxOrvModuleItfId(uint32_t word, uint16_t version = 1) { return QxItfId(word, version); }

constexpr GUID IID_IQxOrvMessageProvider = QxItfId(0x02040001);
constexpr GUID IID_IQxOrvBase = QxItfId(0x02040010, 0x0001);
constexpr GUID IID_IQxOrvCallback = QxItfId(0x02040003);

// Event class of the modules' own events (result codes 0xA204xxxx, traces).
constexpr GUID QX_ORV_EVENT_CLASS = QxClsId(0x02040001);

// The host fetches a module's current result message through this.
struct IQxOrvMessageProvider : IQxUnknown {
    static constexpr GUID kIid = IID_IQxOrvMessageProvider;
    // The kept message, possibly null, without an added reference.
    virtual HRESULT GetResultMessage(IQxMessage** out) noexcept = 0;  // 3
};

// Base of every module interface IQxOrv<X>: slot 3 is Reset, the module's own
// methods follow from slot 4.
struct IQxOrvBase : IQxUnknown {
    static constexpr GUID kIid = IID_IQxOrvBase;
    virtual HRESULT Reset() noexcept = 0;  // 3
};

// Parameter callbacks for the engineering tool (three modules implement it).
struct IQxOrvCallback : IQxUnknown {
    static constexpr GUID kIid = IID_IQxOrvCallback;
    virtual HRESULT Reserved() noexcept = 0;                                                                  // 3
    virtual HRESULT getCallbackName(uint32_t parameterId, char* buffer, uint32_t* size) noexcept = 0;         // 4
    virtual HRESULT getCallbackNameBySymbol(const char* symbolName, char* buffer, uint32_t* size) noexcept = 0;  // 5
    virtual HRESULT getDynamicProperties(uint32_t parameterId, const char* callbackName, char* buffer,
                                         uint32_t* size) noexcept = 0;  // 6
};

// Stands for the module interface of a module class that has none (the
// scope charts): the module then answers no module-interface id.
struct QxNoModuleInterface {};

}  // namespace QxOrvantaKernelQxCom
