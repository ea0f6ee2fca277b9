#include "drr_generator.h"

#include <itkGDCMImageIO.h>
#include <itkGDCMSeriesFileNames.h>
#include <itkImageSeriesReader.h>

#include <cmath>
#include <future>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <vector>

#include "ct_volume.h"
#include "device_order.h"
#include "drr_device.h"
#include "process_clock.h"
#include "series_integrity.h"
#include "volume_limits.h"


DrrGenerator::DrrGenerator(const std::string& folder) : ctImage(std::make_unique<CtVolume>()) {
    auto io = itk::GDCMImageIO::New();
    auto names = itk::GDCMSeriesFileNames::New();
    const double t0 = elapsedSeconds();

    names->SetInputDirectory(folder);
    const std::vector<std::string> files = names->GetInputFileNames();
    if (files.empty()) throw std::runtime_error("no DICOM series in folder '" + folder + "'");
    // The check reads every header once more: it runs beside ITK's read, and a
    // damaged series fails before anything reaches the device.
    std::future<void> integrity = std::async(std::launch::async, [&files] { checkSeriesIntegrity(files); });

    try {
        auto reader = itk::ImageSeriesReader<CtImage>::New();
        reader->SetImageIO(io);
        reader->SetFileNames(files);
        // Per-slice copies of every DICOM tag: nothing here reads them.
        reader->SetMetaDataDictionaryArrayUpdate(false);
        // Size and spacing from the headers, before any voxel is read.
        reader->UpdateOutputInformation();
        const CtImage::SizeType size = reader->GetOutput()->GetLargestPossibleRegion().GetSize();
        const CtImage::SpacingType spacing = reader->GetOutput()->GetSpacing();
        const uint64_t extent[3] = {size[0], size[1], size[2]};
        const double voxelSpacing[3] = {spacing[0], spacing[1], spacing[2]};
        checkDeviceLoadable(extent, voxelSpacing);

        const int32_t deviceSize[3] = {static_cast<int32_t>(size[0]), static_cast<int32_t>(size[1]),
                                       static_cast<int32_t>(size[2])};
        const float deviceSpacing[3] = {static_cast<float>(spacing[0]), static_cast<float>(spacing[1]),
                                        static_cast<float>(spacing[2])};
        // ITK reads into its image slice after slice; each batch of slices read is
        // reordered into the buffer the device takes while the next ones are read.
        uploadCTFilled(deviceSize, deviceSpacing, [&](float* ctStaging, size_t) {
            DeviceOrderWriter writer(size[0], size[1], size[2], ctStaging);
            const CtImage* image = reader->GetOutput();
            const unsigned long observer = reader->AddObserver(itk::ProgressEvent(), [&](const itk::EventObject&) {
                const double slices = std::floor(reader->GetProgress() * static_cast<double>(size[2]) + 0.01);
                writer.slicesRead(image->GetBufferPointer(), static_cast<uint64_t>(slices));
            });
            try {
                reader->Update();
            } catch (...) {
                reader->RemoveObserver(observer);
                throw;
            }
            reader->RemoveObserver(observer);
            integrity.get();  // a damaged series throws here, before the device takes it
            writer.finish(image->GetBufferPointer());
        });
        ctImage->image = reader->GetOutput();
    } catch (...) {
        // When the series is damaged, that is the cause to report, whatever ITK made of it.
        if (integrity.valid()) integrity.get();
        throw;
    }

    const double t1 = elapsedSeconds();
    std::cout << "readfile time:" << (t1 - t0) << "s" << std::endl;
}

DrrGenerator::~DrrGenerator() = default;
