/*
 * Defines the creator of the acceleration module, whose calculation is inline.
 */
#include "qxorvantakernel/statistics/orvzelaccelerationanalysis.h"

#include "qxorvantakernel/classmap.h"

QX_DEFINE_CREATOR(CQxOrvZelAccelerationAnalysis_1Ch)
