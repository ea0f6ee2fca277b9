/*
 * Writes a synthetic CT series as one DICOM file per slice and returns its series UID. Each slice
 * is a one-plane ITK image, filled from the caller's stored-value function, tagged through its
 * metadata dictionary and written through GDCM. The study, series and frame-of-reference UIDs are
 * made once per call and shared by every slice, while each slice gets its own instance UID.
 */
#include "synthetic_ct_series.h"

#include <itkGDCMImageIO.h>
#include <itkImage.h>
#include <itkImageFileWriter.h>
#include <itkMetaDataObject.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <sstream>

namespace {

std::string newUid() {
    // The counter is shared across calls, so successive UIDs within one process differ in the last
    // component.
    static std::atomic<int> counter{0};
    std::ostringstream uid;
    // Process and start time keep series written by different runs apart.
    static const long long started = static_cast<long long>(std::time(nullptr));
    uid << "1.2.826.0.1.3680043.9.7433." << ::getpid() << "." << started << "." << ++counter;
    return uid.str();
}

std::string decimal(double v) {
    char text[64];
    // Prints up to ten significant digits, so 0.5 comes out as "0.5" with no trailing zeros.
    std::snprintf(text, sizeof(text), "%.10g", v);
    return text;
}

}  // namespace

std::string writeSyntheticCtSeries(const std::string& folder, const SyntheticCtSeries& s) {
    using Slice = itk::Image<int16_t, 3>;
    std::filesystem::create_directories(folder);
    const std::string studyUid = newUid();
    const std::string seriesUid = s.seriesUid.empty() ? newUid() : s.seriesUid;
    const std::string frameUid = newUid();
    for (unsigned z = 0; z < s.size[2]; ++z) {
        auto slice = Slice::New();
        Slice::RegionType region;
        region.SetSize({{s.size[0], s.size[1], 1}});
        slice->SetRegions(region);
        slice->Allocate();
        Slice::SpacingType spacing;
        for (unsigned a = 0; a < 3; ++a) spacing[a] = s.spacing[a];
        slice->SetSpacing(spacing);
        Slice::PointType origin;
        origin[0] = s.origin[0];
        origin[1] = s.origin[1];
        // Slices step along z from the origin: with origin z 10 and spacing 2.5, slice 2 sits at
        // 15.
        origin[2] = s.origin[2] + z * s.spacing[2];
        slice->SetOrigin(origin);
        int16_t* pixel = slice->GetBufferPointer();
        for (unsigned y = 0; y < s.size[1]; ++y)
            for (unsigned x = 0; x < s.size[0]; ++x)
                // GDCM takes the image as CT values and stores (value - intercept) / slope.
                *pixel++ = static_cast<int16_t>(s.stored(x, y, z) * s.rescaleSlope + s.rescaleIntercept);

        auto io = itk::GDCMImageIO::New();
        // Stops GDCM from replacing the UIDs set below, so all slices stay in one series.
        io->KeepOriginalUIDOn();
        // The writer hands the image's dictionary to the IO.
        itk::MetaDataDictionary& tags = slice->GetMetaDataDictionary();
        auto set = [&](const char* tag, const std::string& value) {
            itk::EncapsulateMetaData<std::string>(tags, tag, value);
        };
        set("0008|0016", "1.2.840.10008.5.1.4.1.1.2");  // CT Image Storage
        set("0008|0018", newUid());
        set("0008|0060", "CT");
        set("0028|0004", "MONOCHROME2");
        set("0010|0010", "Synthetic^Phantom");
        set("0010|0020", "PHANTOM");
        set("0020|000d", studyUid);
        set("0020|000e", seriesUid);
        set("0020|0052", frameUid);
        set("0020|0011", "1");
        set("0020|0013", std::to_string(z + 1));
        set("0020|0032", decimal(origin[0]) + "\\" + decimal(origin[1]) + "\\" + decimal(origin[2]));
        set("0020|0037", "1\\0\\0\\0\\1\\0");
        set("0018|0050", decimal(s.spacing[2]));
        set("0028|0030", decimal(s.spacing[1]) + "\\" + decimal(s.spacing[0]));
        set("0028|1052", decimal(s.rescaleIntercept));
        set("0028|1053", decimal(s.rescaleSlope));

        auto writer = itk::ImageFileWriter<Slice>::New();
        writer->SetInput(slice);
        writer->SetImageIO(io);
        char name[64];
        // Slice 1 with the default prefix becomes slice_001.dcm.
        std::snprintf(name, sizeof(name), "%s_%03u.dcm", s.filePrefix.c_str(), z + 1);
        writer->SetFileName(folder + "/" + name);
        writer->Update();
    }
    return seriesUid;
}
