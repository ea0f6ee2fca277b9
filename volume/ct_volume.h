/*
 * Defines DrrGenerator::CtVolume as a holder of ITK's float 3-D image.
 */
#pragma once

#include <itkImage.h>

#include "drr_generator.h"

using CtImage = itk::Image<float, 3>;

struct DrrGenerator::CtVolume {
    CtImage::Pointer image;
};
