#pragma once

// The shared views: labels, small controls, KPI cards, the status chip, the
// loading/error view, overlays and the list tile.

#include "theme/app_theme.h"
#include "widgets/controls.h"
#include "widgets/kpi_cards.h"
#include "widgets/labels.h"
#include "widgets/list_tile.h"
#include "widgets/loading_error.h"
#include "widgets/overlays.h"
#include "widgets/status_chip.h"
#include "widgets/cross_fade.h"
