/*
 * Defines the creator of the velocity module, whose calculation is inline.
 */
#include "qxorvantakernel/statistics/orvzelvelocityanalysis.h"

#include "qxorvantakernel/classmap.h"

QX_DEFINE_CREATOR(CQxOrvZelVelocityAnalysis_1Ch)
