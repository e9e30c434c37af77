// Result codes of the analysis modules: 0xA2041xxx data areas and channels,
// 0xA2042xxx configuration, 0xA2043xxx run time. A method turns its code into
// an event whose id is the low 16 bits.
#pragma once

#include "framework/qxhost.h"

// Data areas and channels.
constexpr HRESULT ORV_E_CHANNELMEMORY = QX_HR(0xA2041001);      // no memory for a channel-sized area
constexpr HRESULT ORV_E_AREASIZEMISMATCH = QX_HR(0xA2041009);   // area size does not match the channel count
constexpr HRESULT ORV_E_AREASIZELIST = QX_HR(0xA204100B);       // area size list lacks the expected entries
constexpr HRESULT ORV_E_CHANNELCOUNT = QX_HR(0xA204100C);       // channel count 0 or too few channels

// Configuration.
constexpr HRESULT ORV_E_NOMEMORY = QX_HR(0xA2042001);
constexpr HRESULT ORV_E_MISSINGARG = QX_HR(0xA2042002);         // a required configuration argument is missing
constexpr HRESULT ORV_E_TYPECODE = QX_HR(0xA2042003);           // type code outside 1..15
constexpr HRESULT ORV_E_COUNTMODE = QX_HR(0xA2042004);
constexpr HRESULT ORV_E_INTEGRATIONMODE = QX_HR(0xA2042005);
constexpr HRESULT ORV_E_HISTOGRAMMODE = QX_HR(0xA2042006);
constexpr HRESULT ORV_E_COMPAREOPERATOR = QX_HR(0xA2042007);    // comparison operator outside 1..6
constexpr HRESULT ORV_E_PATHCOPY = QX_HR(0xA2042008);           // taught path cannot be copied
constexpr HRESULT ORV_E_LOGICOPERATOR = QX_HR(0xA2042009);
constexpr HRESULT ORV_E_MATHOPERATOR = QX_HR(0xA204200A);
constexpr HRESULT ORV_E_STARTMODE = QX_HR(0xA204200B);
constexpr HRESULT ORV_E_DEGENERATE = QX_HR(0xA204200C);         // degenerate figure, or minimum not below maximum
constexpr HRESULT ORV_E_WINDOWZERO = QX_HR(0xA204200D);         // window or size 0
constexpr HRESULT ORV_E_PERIOD = QX_HR(0xA204200E);             // period not positive
constexpr HRESULT ORV_E_INTERVAL = QX_HR(0xA204200F);           // interval 0 or not a whole multiple
constexpr HRESULT ORV_E_CONFIGZERO = QX_HR(0xA2042010);         // module-specific configuration value 0
constexpr HRESULT ORV_E_WINDOWRANGE = QX_HR(0xA2042011);        // window 0 or above the module's limit
constexpr HRESULT ORV_E_HISTOGRAMSIZE = QX_HR(0xA2042012);
constexpr HRESULT ORV_E_FILEPATH = QX_HR(0xA2042013);           // learned-data file path not usable
constexpr HRESULT ORV_E_FILESETTING1 = QX_HR(0xA2042014);       // a further file setting is 0
constexpr HRESULT ORV_E_FILESETTING2 = QX_HR(0xA2042015);
constexpr HRESULT ORV_E_BANDMODE = QX_HR(0xA2042016);
constexpr HRESULT ORV_E_MODULOLENGTH = QX_HR(0xA2042017);       // modulo length 0, or array length not matching
constexpr HRESULT ORV_E_TIMERMODE = QX_HR(0xA2042018);          // timer mode outside 1..3
constexpr HRESULT ORV_E_TIMECLOCK = QX_HR(0xA2042019);          // time-clock setting invalid
constexpr HRESULT ORV_E_STRINGMODE = QX_HR(0xA204201B);         // string mode outside 1..3
constexpr HRESULT ORV_E_GATEMODE = QX_HR(0xA204201C);           // gate mode outside 1..5
constexpr HRESULT ORV_E_ARRAYLENGTHS = QX_HR(0xA204201F);       // array lengths do not agree
constexpr HRESULT ORV_E_TOOFEWINPUTS = QX_HR(0xA2042020);       // fewer than 2 inputs
constexpr HRESULT ORV_E_NOTASCENDING = QX_HR(0xA2042021);
constexpr HRESULT ORV_E_NOTINITIALIZED = QX_HR(0xA2042022);     // working memory not initialised
constexpr HRESULT ORV_E_INVALIDVALUE = QX_HR(0xA2042024);
constexpr HRESULT ORV_E_MODE12 = QX_HR(0xA2042025);             // mode outside 1..2
constexpr HRESULT ORV_E_CLUSTERMODE = QX_HR(0xA2042026);
constexpr HRESULT ORV_E_CORRELATIONSETTING = QX_HR(0xA2042027); // outside 1..5
constexpr HRESULT ORV_E_MODE13 = QX_HR(0xA2042028);             // mode outside 1..3
constexpr HRESULT ORV_E_SIGNALKIND = QX_HR(0xA2042029);         // outside 1..5

// Run time.
constexpr HRESULT ORV_E_STEPFAILED = QX_HR(0xA2043001);         // algorithm step failed
constexpr HRESULT ORV_E_NULLARG = QX_HR(0xA2043002);
constexpr HRESULT ORV_E_INPUTRANGE = QX_HR(0xA2043003);         // input range empty or of the wrong length
constexpr HRESULT ORV_E_OUTPUTSIZE = QX_HR(0xA2043004);         // output buffer of the wrong length
constexpr HRESULT ORV_E_DIVBYZERO = QX_HR(0xA2043005);
constexpr HRESULT ORV_E_TIMEDIFFZERO = QX_HR(0xA2043006);
constexpr HRESULT ORV_E_NOTCONFIGURED = QX_HR(0xA2043007);
constexpr HRESULT ORV_E_NORESULTBLOCK = QX_HR(0xA2043008);
constexpr HRESULT ORV_E_INCYCLICMODE = QX_HR(0xA2043009);       // method called while registered with a task
constexpr HRESULT ORV_E_INDEXBEYONDFILL = QX_HR(0xA204300A);    // index beyond the filled part of a buffer
constexpr HRESULT ORV_E_FILEDATA = QX_HR(0xA204300C);           // file header wrong, or short read or write
constexpr HRESULT ORV_E_TIMENOTINCREASING = QX_HR(0xA204300D);
constexpr HRESULT ORV_E_INPUTCHANNEL = QX_HR(0xA2043010);       // channel number outside 1..count (inputs)
constexpr HRESULT ORV_E_TYPENOTSUPPORTED = QX_HR(0xA2043011);   // type code not supported for this value
constexpr HRESULT ORV_E_UNITMISMATCH = QX_HR(0xA2043012);
constexpr HRESULT ORV_E_OUTPUTCHANNEL = QX_HR(0xA2043013);      // channel number outside 1..count (outputs)
constexpr HRESULT ORV_E_INVALIDSTATE = QX_HR(0xA2043014);       // algorithm state invalid; no output buffer
constexpr HRESULT ORV_E_NAN = QX_HR(0xA2043016);                // input value is not a number
