# Writes OUT, an SPDX 2.3 document (tag-value) of what the package NAME
# VERSION carries of others' code, from what the build used: the static CUDA
# runtime RUNTIME (MAJOR.MINOR, as the library reports it), Thrust, CUB and
# libcu++ of CCCL THRUST (THRUST_VERSION of the headers nvcc compiled with),
# libstdc++ and libgcc of GCC (the host compiler's version), and the oldest
# glibc that TENSUM's symbols need, read from TENSUM with READELF. Dated
# SOURCE_DATE_EPOCH.
#   cmake -DOUT=… -DNAME=… -DVERSION=… -DRUNTIME=… -DTHRUST=… -DGCC=… -DTENSUM=… -DREADELF=… -P spdx.cmake
include(${CMAKE_CURRENT_LIST_DIR}/glibc_floor.cmake)
tensum_glibc_floor(glibc ${READELF} ${TENSUM})
math(EXPR major "${THRUST} / 100000")
math(EXPR minor "${THRUST} / 100 % 1000")
math(EXPR patch "${THRUST} % 100")
set(cccl ${major}.${minor}.${patch})
string(TIMESTAMP created "%Y-%m-%dT%H:%M:%SZ" UTC)
string(SHA256 namespace "${NAME} ${VERSION} ${RUNTIME} ${cccl} ${GCC} ${glibc}")

# One package of the document's: ID NAME VERSION SUPPLIER LICENSE COMMENT.
set(packages "")
function(package id name version supplier license comment)
  string(APPEND packages "
PackageName: ${name}
SPDXID: SPDXRef-${id}
PackageVersion: ${version}
PackageSupplier: Organization: ${supplier}
PackageDownloadLocation: NOASSERTION
FilesAnalyzed: false
PackageLicenseConcluded: ${license}
PackageLicenseDeclared: ${license}
PackageCopyrightText: NOASSERTION
PackageComment: <text>${comment}</text>
")
  set(packages "${packages}" PARENT_SCOPE)
endfunction()
package(tensum ${NAME} ${VERSION} "The tensum developers" Apache-2.0
        "tensum and tensum-healthcheck; NOTICE, beside this file, says what they carry")
package(cudart "CUDA Runtime (libcudart_static)" ${RUNTIME} "NVIDIA Corporation" LicenseRef-NVIDIA-CUDA-EULA
        "linked statically into tensum; the version the library reports")
package(cccl "CUDA C++ Core Libraries (Thrust, CUB, libcu++)" ${cccl} "NVIDIA Corporation"
        "Apache-2.0 AND Apache-2.0 WITH LLVM-exception AND BSD-3-Clause"
        "compiled into tensum from its headers")
package(gcc-runtime "GCC runtime libraries (libstdc++, libgcc)" ${GCC} "Free Software Foundation"
        "GPL-3.0-or-later WITH GCC-exception-3.1" "linked statically into tensum and tensum-healthcheck")
package(glibc "GNU C Library" ${glibc} "Free Software Foundation" LGPL-2.1-or-later
        "linked dynamically, from the machine tensum runs on, and not carried: the oldest version whose symbols it needs")

file(WRITE ${OUT} "SPDXVersion: SPDX-2.3
DataLicense: CC0-1.0
SPDXID: SPDXRef-DOCUMENT
DocumentName: ${NAME}-${VERSION}
DocumentNamespace: https://spdx.org/spdxdocs/${NAME}-${VERSION}-${namespace}
Creator: Tool: tensum-cmake-${VERSION}
Created: ${created}
${packages}
LicenseID: LicenseRef-NVIDIA-CUDA-EULA
ExtractedText: <text>The NVIDIA CUDA Toolkit End User License Agreement, which comes with the toolkit (EULA.txt) and lists the static runtime among its distributable parts.</text>
LicenseName: NVIDIA CUDA Toolkit End User License Agreement

Relationship: SPDXRef-DOCUMENT DESCRIBES SPDXRef-tensum
Relationship: SPDXRef-cudart STATIC_LINK SPDXRef-tensum
Relationship: SPDXRef-cccl STATIC_LINK SPDXRef-tensum
Relationship: SPDXRef-gcc-runtime STATIC_LINK SPDXRef-tensum
Relationship: SPDXRef-glibc DYNAMIC_LINK SPDXRef-tensum
")
