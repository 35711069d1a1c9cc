export function BrandBlock({ compact = false }: { compact?: boolean }) {
  return (
    <div className={compact ? "tovana-brand tovana-brand--compact" : "tovana-brand"}>
      <span className="tovana-mark" aria-hidden="true">
        <span>T</span>
        <i />
      </span>
      {compact ? null : (
        <span className="tovana-wordmark">
          <strong>TOVANA</strong>
          <small>DESKTOP</small>
        </span>
      )}
    </div>
  );
}
