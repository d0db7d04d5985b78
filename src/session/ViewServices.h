#pragma once

namespace qm {

class AppConfig;
class CatalogStore;
class ConnectGate;
class EngineRunState;
class EngineSupervisor;
class LibraryStore;
class PosterActions;
class QuillmoorViewModel;
class WatchNowService;

// What the main window's views are handed: every long-lived service. Views that may also live
// elsewhere treat a null pointer as "not here" and leave out what needs it.
struct ViewServices {
    QuillmoorViewModel* vm = nullptr;
    AppConfig* config = nullptr;
    LibraryStore* store = nullptr;
    CatalogStore* catalogStore = nullptr;
    EngineSupervisor* engine = nullptr;
    EngineRunState* runState = nullptr;
    WatchNowService* watchNow = nullptr;
    PosterActions* posterActions = nullptr;
    ConnectGate* connectGate = nullptr;
};

// What the Settings window is handed, and nothing more: it cannot reach the catalog store, the
// watch-now service, the poster-action hub or the connect gate.
struct SettingsServices {
    QuillmoorViewModel* vm = nullptr;
    AppConfig* config = nullptr;
    LibraryStore* store = nullptr;
    EngineSupervisor* engine = nullptr;
    EngineRunState* runState = nullptr;
};

} // namespace qm
