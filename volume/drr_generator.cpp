#include "drr_generator.h"

#include <itkGDCMImageIO.h>
#include <itkGDCMSeriesFileNames.h>
#include <itkImageSeriesReader.h>

#include <cmath>
#include <iostream>
#include <limits>
#include <memory>
#include <stdexcept>

#include "ct_volume.h"
#include "device_order.h"
#include "drr_device.h"
#include "process_clock.h"

namespace {

// The device indexes voxels with signed 32-bit integers and walks with positive steps.
void checkLoadable(const CtImage::SizeType& size, const CtImage::SpacingType& spacing) {
    uint64_t count = 1;
    for (unsigned a = 0; a < 3; ++a) {
        if (size[a] == 0) throw std::runtime_error("the CT series is empty");
        if (size[a] > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()) ||
            count * size[a] > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
            throw std::runtime_error("the CT series has 2^31 voxels or more, more than the renderer can index");
        count *= size[a];
        const float s = static_cast<float>(spacing[a]);
        if (!(s > 0.0f) || !std::isfinite(s))
            throw std::runtime_error("the CT series has a voxel spacing of zero, less or not a number");
    }
}

}  // namespace

DrrGenerator::DrrGenerator(const std::string& folder) : ctImage(std::make_unique<CtVolume>()) {
    auto io = itk::GDCMImageIO::New();
    auto names = itk::GDCMSeriesFileNames::New();
    const double t0 = elapsedSeconds();

    names->SetInputDirectory(folder);
    const std::vector<std::string> files = names->GetInputFileNames();
    if (files.empty()) throw std::runtime_error("no DICOM series in folder '" + folder + "'");

    auto reader = itk::ImageSeriesReader<CtImage>::New();
    reader->SetImageIO(io);
    reader->SetFileNames(files);
    reader->Update();
    ctImage->image = reader->GetOutput();

    const CtImage::SizeType size = ctImage->image->GetLargestPossibleRegion().GetSize();
    const CtImage::SpacingType spacing = ctImage->image->GetSpacing();
    checkLoadable(size, spacing);

    {
        std::unique_ptr<float[]> ctStaging(new float[size[0] * size[1] * size[2]]);
        reorderToDeviceOrder(ctImage->image->GetBufferPointer(), size[0], size[1], size[2], ctStaging.get());
        const int32_t deviceSize[3] = {static_cast<int32_t>(size[0]), static_cast<int32_t>(size[1]),
                                       static_cast<int32_t>(size[2])};
        const float deviceSpacing[3] = {static_cast<float>(spacing[0]), static_cast<float>(spacing[1]),
                                        static_cast<float>(spacing[2])};
        uploadCT(ctStaging.get(), deviceSize, deviceSpacing);
    }

    const double t1 = elapsedSeconds();
    std::cout << "readfile time:" << (t1 - t0) << "s" << std::endl;
}

DrrGenerator::~DrrGenerator() = default;
